// The work protocol: the four commands a line may send, and the upload of
// a finished frame's file.
#include "gif_frame.h"
#include "secret.h"
#include "zorvik_server.h"
#include "whole_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#define UPLOAD_CHUNK 1024

static int do_quit(user_rec *u)
{
    message(u, ">> Bye Bye\r\n");
    return -1;
}

static int do_info(user_rec *u)
{
    char text[TIMEDIFF_MAX + 32];
    char elapsed[TIMEDIFF_MAX];
    snprintf(text, sizeof text, ">> Up for %s\r\n",
             timediff((long)time(nullptr), (long)uptime, elapsed));
    if (message(u, text) < 0)
        return -1;
    // ctime_r, because several workers may format the clock at once. Its
    // text already ends in a line feed, which the reply keeps.
    char clock[64];
    time_t at = (time_t)u->last_active;
    if (!ctime_r(&at, clock))
        snprintf(clock, sizeof clock, "?\n");
    snprintf(text, sizeof text, ">> At the tone, the time will be %s\r\n", clock);
    return message(u, text);
}

static int do_next(user_rec *u)
{
    if (u->frame != -1)
        return message(u, ">> Error: You already have a frame\r\n");
    if (verify_barred(u->location))
        return message(u, ">> Error: This address uploaded a wrong frame and gets no more\r\n");
    // Claimed before the reply goes out: should the send fail, the line's
    // end gives the frame straight back.
    int n = claim_frame(u);
    if (n < 0)
        return message(u, ">> Done\r\n");
    frame_work w;
    char why[160] = "its line is longer than a client reads";
    std::string text;
    // Start-up refuses a plan whose lines are too long, and the ledger holds
    // no frame past the plan; this stays a guard.
    if (plan_frame_work(&plan, n, &w, why, sizeof why) < 0 || write_work_line(&w, &text) < 0) {
        printf("Frame %d can't be handed out: %s\n", n, why);
        fflush(stdout);
        release_frame(u);
        return message(u, ">> Error: server can't describe the frame\r\n");
    }
    return message(u, text.c_str());
}

// A frame's file, in the directory of the ledger, and the name its upload
// is written under until it is whole: a frame's name never holds a part.
static void frame_file_name(int frame, char *name, size_t size)
{
    frame_path(name, size, FRAME_DIR, plan.colour.format, frame);
}

static void upload_file_name(int frame, char *name, size_t size)
{
    frame_file_name(frame, name, size);
    size_t len = strlen(name);
    snprintf(name + len, size - len, UPLOAD_SUFFIX);
}

// A new regular file of that name, whatever was there: neither a link nor
// a pipe in its place is followed or waited on.
static FILE *create_upload_file(const char *name)
{
    unlink(name);
    // Read back as well as written: it is checked once whole.
    int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "w+b");
    if (!f)
        close(fd);
    return f;
}

static int do_upload(user_rec *u)
{
    if (u->frame == -1)
        return message(u, ">> Error: You have no frame to upload\r\n");
    char name[64], part[64];
    frame_file_name(u->frame, name, sizeof name);
    upload_file_name(u->frame, part, sizeof part);
    FILE *f = create_upload_file(part);
    if (!f) {
        printf("Problem opening file %s for writing\n", name);
        fflush(stdout);
        frame_unwritable(u);
        return message(u, ">> Error: server file access error\r\n");
    }
    u->upload_fp = f;
    u->size_have = 0;
    upload_check_start(&u->check, plan.colour.format, plan.width, plan.height);
    // The state is set before the go-ahead, so the size that follows it
    // can never be read as a command line.
    u->upload_left = -1;
    return message(u, ">> Send\r\n");
}

int known_command(const char *word)
{
    for (const char *name : {"quit", "info", "next", "upload"})
        if (strcasecmp(word, name) == 0)
            return 1;
    return 0;
}

int dispatch_command(user_rec *u, const char *word)
{
    // The client takes the reply to its command after an upload to mean
    // that the frame is done; when the round could not make it lasting,
    // that reply says so instead, and the command is not run.
    if (u->round_failed) {
        u->round_failed = false;
        return message(u, ">> Error: the last frame could not be stored\r\n");
    }
    if (!u->proven) {
        // A line claims or uploads only once it has shown the secret: its
        // first line of 64 characters is its answer, right or not.
        if (strlen(word) == 64) {
            if (answers_match(word, secret_answer(secret, u->challenge))) {
                u->proven = true;
                return 0;
            }
            printf("Line %d from %s gave a wrong answer to its challenge; ending it.\n", u->line,
                   u->location);
            fflush(stdout);
            return -1;
        }
        if (strcasecmp(word, "next") == 0 || strcasecmp(word, "upload") == 0)
            return message(u, ">> Error: answer the challenge first\r\n");
    }
    if (strcasecmp(word, "quit") == 0)
        return do_quit(u);
    if (strcasecmp(word, "info") == 0)
        return do_info(u);
    if (strcasecmp(word, "next") == 0)
        return do_next(u);
    if (strcasecmp(word, "upload") == 0)
        return do_upload(u);
    return message(u, ">> Unrecognized command\r\n");
}

// Receives what the socket has, up to `want` bytes. Returns the count, 0
// when nothing is waiting yet, -1 when the connection is closed or failed.
static int upload_recv(user_rec *u, void *buf, int want)
{
    // A client may send the size and data right behind "upload" without
    // waiting for the go-ahead; what came in with the line comes first.
    int n = take_buffered(u, buf, want);
    if (n == 0) {
        ssize_t got = recv(u->sock, buf, (size_t)want, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return -1;
        n = got > 0 ? (int)got : 0;
    }
    // "upload" ended by a CR whose LF comes only now: the LF is the line's.
    if (u->after_cr) {
        int skip = 0;
        drop_pair_lf(u, (char *)buf, n, &skip);
        memmove(buf, (char *)buf + skip, (size_t)(n - skip));
        n -= skip;
    }
    return n;
}

static uint32_t upload_word(const unsigned char bytes[4])
{
    return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) |
           (uint32_t)bytes[3];
}

long upload_size(const unsigned char bytes[4], long most)
{
    uint32_t size = upload_word(bytes);
    // 0 would never complete, and no sound frame is longer than `most`.
    if (size == 0 || (long)size > most)
        return -1;
    return (long)size;
}

void discard_upload(user_rec *u)
{
    char part[64];
    upload_file_name(u->frame, part, sizeof part);
    if (u->upload_fp)
        fclose(u->upload_fp);
    u->upload_fp = nullptr;
    u->upload_left = 0;
    upload_check_end(&u->check);
    unlink(part);
}

static int receive_size(user_rec *u)
{
    int n = upload_recv(u, u->size_bytes + u->size_have, 4 - u->size_have);
    if (n < 0)
        return -1;
    u->size_have += n;
    if (u->size_have < 4)
        return 0;
    long size = upload_size(u->size_bytes, frame_size_max(plan.colour.format, plan.width, plan.height));
    // Such a line is ended, which frees the frame; the file it was given
    // is still empty and goes first.
    if (size < 0) {
        printf("Line %d announced an upload of size %u, ending it\n", u->line, upload_word(u->size_bytes));
        fflush(stdout);
        discard_upload(u);
        message(u, ">> Error: bad upload size\r\n");
        return -1;
    }
    printf("Line %d is uploading a file of size %d\n", u->line, (int)size);
    fflush(stdout);
    u->upload_left = (int)size;
    u->upload_size = (int)size;
    return 0;
}

// The frame file could not be written (a full disk fails every retry
// alike): the line is told and ended, its frame given back to wait behind
// every other open frame.
static int abandon_upload(user_rec *u)
{
    printf("Problem writing file for line %d\n", u->line);
    fflush(stdout);
    frame_unwritable(u);
    discard_upload(u);
    message(u, ">> Error: server file access error\r\n");
    return -1;
}

// The upload is no sound frame: its file goes, the frame is open again.
static int refuse_upload(user_rec *u)
{
    printf("Line %d uploaded frame %d, but not as a whole %dx%d %s; the frame is open again\n", u->line,
           u->frame, plan.width, plan.height, plan.colour.format == FRAME_PNG ? "PNG" : "GIF");
    fflush(stdout);
    discard_upload(u);
    release_frame(u);
    return message(u, ">> Error: upload is not a whole frame\r\n");
}

// The whole announced size has arrived. Only a whole frame of the plan's
// size is marked done, and only once its bytes are on disk (complete_frame
// sees to that).
static int finish_upload(user_rec *u)
{
    FILE *f = u->upload_fp;
    // The last buffered bytes are written only here; a frame whose file
    // is incomplete must not be marked done.
    if (fflush(f) != 0)
        return abandon_upload(u);
    if (!upload_check_whole(&u->check) ||
        !written_frame_whole(plan.colour.format, fileno(f), u->upload_size, plan.width, plan.height))
        return refuse_upload(u);
    char name[64], part[64];
    frame_file_name(u->frame, name, sizeof name);
    upload_file_name(u->frame, part, sizeof part);
    u->as_check = verify_stored_name(u->frame, name, sizeof name);
    // Whole: only now does it take the frame's name. The round's sync puts
    // the new name on disk with the bytes.
    if (rename(part, name) != 0)
        return abandon_upload(u);
    u->upload_fp = nullptr;
    upload_check_end(&u->check);
    complete_frame(u, f);
    return 0;
}

static int receive_data(user_rec *u)
{
    char buf[UPLOAD_CHUNK];
    int want = u->upload_left < UPLOAD_CHUNK ? u->upload_left : UPLOAD_CHUNK;
    int n = upload_recv(u, buf, want);
    if (n <= 0)
        return n;
    u->upload_left -= n;
    upload_check_feed(&u->check, (const unsigned char *)buf, (size_t)n);
    // Not one more byte of what can't be a frame is read or kept; the rest
    // of it on the line is neither a frame nor a command, so the line ends.
    if (upload_check_bad(&u->check) && u->upload_left > 0) {
        refuse_upload(u);
        return -1;
    }
    if (write_all(u->upload_fp, buf, (size_t)n) < 0)
        return abandon_upload(u);
    if (u->upload_left > 0)
        return 0;
    return finish_upload(u);
}

int receive_upload(user_rec *u)
{
    if (u->upload_left < 0)
        return receive_size(u);
    if (u->upload_left > 0)
        return receive_data(u);
    return 0;
}
