// The render client's work loop: start-up and the connection, the render
// and upload of each frame, and the ways a run ends. The bounded reads and
// writes are in link.cpp, what the replies say in reply.cpp.
#include "zorvik_client.h"
#include "secret.h"
#include "dir_lock.h"

#include "deep.h"
#include "frame_file.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// A server that answers this many requests in a row with words the client
// doesn't know is not serving frames; asking on would only fill the log.
static const int max_unknown_replies = 100;

// Renders one frame and writes it to its scratch file. Returns 0, or -1 when the
// run must end: going on to the upload would send the file of an earlier
// frame, which the server would store as this one.
static int render_frame(pixel **buffer, long *capacity, const frame_work *w)
{
    long n = frame_pixels(w->width, w->height);
    if (n == -1) {
        printf("A frame of %d x %d pixels can't be rendered; stopping.\n",
               w->width, w->height);
        return -1;
    }
    if (n > *capacity) {
        free(*buffer);
        *buffer = (pixel *)malloc((size_t)n * sizeof(pixel));
        *capacity = *buffer ? n : 0;
        if (!*buffer) {
            printf("No memory for a pixel buffer of %d x %d; stopping.\n",
                   w->width, w->height);
            return -1;
        }
    }
    std::string why;
    if (w->form == WORK_NAMED) {
        if (deep_render(*buffer, nullptr, w, calc_threads, calc_isa, &why) != 0) {
            printf("The frame can't be rendered: %s; stopping.\n", why.c_str());
            return -1;
        }
    } else {
        calc_params params = {w->width,           w->height,         w->real_start, w->real_end,
                              w->imaginary_start, w->imaginary_end, w->count};
        zorvik_calc(*buffer, &params);
    }

    const char *name = scratch_name(w);
    FILE *out = fopen(name, "wb");
    if (!out) {
        printf("Error opening %s for writing.\n", name);
        return -1;
    }
    bool failed = write_frame_file(out, w, *buffer, &why) != 0;
    failed = ferror(out) != 0 || failed;
    if (fclose(out) != 0 || failed) {
        printf("Error writing %s.\n", name);
        return -1;
    }
    return 0;
}

// Sends the scratch file `name` after the go-ahead: its length in 4 bytes, most
// significant first, then its bytes. Returns RUN_ON, RUN_LOCAL when the file
// fails, or the end the connection makes.
static run_end upload_image(connection *c, char *line, const char *name)
{
    FILE *in = fopen(name, "rb");
    if (!in) {
        printf("Error opening %s for reading.\n", name);
        return RUN_LOCAL;
    }
    fseek(in, 0, SEEK_END);
    long length = ftell(in);
    fseek(in, 0, SEEK_SET);
    if (length <= 0 || length > INT_MAX) {
        printf("Upload stopped: %s holds no frame.\n", name);
        fclose(in);
        return RUN_LOCAL;
    }

    unsigned char *size = (unsigned char *)line;
    size[0] = (unsigned char)(length >> 24);
    size[1] = (unsigned char)(length >> 16);
    size[2] = (unsigned char)(length >> 8);
    size[3] = (unsigned char)length;
    link_result sent = send_all(c, line, 4);
    if (sent != LINK_OK) {
        report_upload_stop(sent);
        fclose(in);
        return link_end(sent);
    }
    printf("Sent image size %d\n", (int)length);
    fflush(stdout);

    run_end end = send_image(c, in, length, line, name);
    fclose(in);
    return end;
}

// Where a connection's lines go until its first frame arrives: to standard
// output, or, while a --stay client waits quietly, into `text`, printed
// only if the connection brings work after all. A client waiting for the
// next render would otherwise log the same empty try every half minute.
struct try_lines {
    bool held;
    std::string text;
};

static void say(try_lines *t, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void say(try_lines *t, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (t->held) {
        va_list again;
        va_copy(again, ap);
        int n = vsnprintf(nullptr, 0, format, ap);
        if (n > 0) {
            size_t at = t->text.size();
            t->text.resize(at + (size_t)n + 1);
            vsnprintf(&t->text[at], (size_t)n + 1, format, again);
            t->text.resize(at + (size_t)n);
        }
        va_end(again);
    } else {
        vprintf(format, ap);
    }
    va_end(ap);
}

// The connection brought work: what it held back is printed, and the rest
// goes out as it comes.
static void release(try_lines *t)
{
    if (t->held)
        fputs(t->text.c_str(), stdout);
    t->held = false;
    t->text.clear();
}

// One request and its reply: sends the request, reads the reply and prints
// it, then its command word. Returns RUN_ON with *word the command word and
// *rest the text after it, or the end the exchange makes: that of a failed
// read or send, or RUN_REFUSED, with the reply kept as the reason, for a
// reply without a word.
static run_end exchange(connection *c, const char *request, char *line, char **word, char **rest,
                        run_outcome *o, try_lines *t)
{
    link_result r = send_request(c, request);
    if (r != LINK_OK)
        return link_end(r);
    r = read_buffer(c, line);
    say(t, "%s\n", line);
    if (r != LINK_OK)
        return link_end(r);
    snprintf(o->reply, sizeof o->reply, "%.*s", REPLY_LINE_MAX, line);
    size_t len = strlen(line);
    *word = command_word(line);
    if (!*word)
        return RUN_REFUSED;
    // The word ends at the character that was cut to end it.
    size_t after = (size_t)(*word - line) + strlen(*word) + 1;
    *rest = line + (after < len ? after : len);
    say(t, "Server command %s\n", *word);
    fflush(stdout);
    return RUN_ON;
}

// The pixel buffer of a run, allocated for the first frame and grown for a
// larger one.
struct frame_buffer {
    pixel *pixels;
    long capacity;
};

// One frame from its work line's fields (`form` the line's reply word) to
// the end of its upload: the fields are checked and rendered into its
// scratch file, the server is asked for leave, and the file goes out. RUN_ON
// when it did, otherwise the end.
static run_end work_on_frame(connection *c, const char *form, char *fields, char *line, frame_buffer *fb,
                             run_outcome *o, try_lines *t)
{
    frame_work w;
    o->frame = frame_number(fields);
    o->frames_got++;
    if (parse_work(form, fields, &w) == -1)
        return RUN_GIVEN_UP;
    o->frame = w.frame;
    if (render_frame(&fb->pixels, &fb->capacity, &w) == -1)
        return RUN_LOCAL;

    o->phase = PHASE_AWAITING_LEAVE;
    puts("*** UPLOADING ***");
    char *word, *rest;
    run_end end = exchange(c, "upload\n", line, &word, &rest, o, t);
    if (end != RUN_ON)
        return end;
    if (strcasecmp(word, "send") != 0)
        return RUN_REFUSED;
    o->phase = PHASE_SENDING;
    return upload_image(c, line, scratch_name(&w));
}

// Asks for frames until the server has none, refuses, or the connection
// fails, and says which. `line` is the 1024-byte line buffer. A wait that
// ran past its bound, a compute line that is refused, or a server that
// keeps answering with words the client doesn't know ends the run as given
// up, with the line printed where it happened as its reason.
static run_end work_loop(connection *c, char *line, run_outcome *o, try_lines *t)
{
    frame_buffer fb = {nullptr, 0};
    int unknown_replies = 0;
    int uploaded = 0;
    run_end end;
    for (;;) {
        o->phase = uploaded ? PHASE_UPLOADED : PHASE_ASKING;
        uploaded = 0;
        char *word, *fields;
        if ((end = exchange(c, "next\n", line, &word, &fields, o, t)) != RUN_ON)
            break;
        reply_kind kind = classify_reply(word);
        if (kind == REPLY_ERROR) {
            end = RUN_REFUSED;
            break;
        }
        if (kind == REPLY_DONE) {
            say(t, "Finished.\n");
            end = RUN_DONE;
            break;
        }
        if (kind == REPLY_OTHER) {
            if (++unknown_replies < max_unknown_replies)
                continue;
            say(t, "%d replies in a row were neither a compute line, Done nor an error; stopping.\n",
                max_unknown_replies);
            end = RUN_GIVEN_UP;
            break;
        }
        unknown_replies = 0;
        release(t);
        if ((end = work_on_frame(c, word, fields, line, &fb, o, t)) != RUN_ON)
            break;
        uploaded = 1;
    }
    free(fb.pixels);
    return end;
}

// Holds an advisory lock on the working directory itself for the whole run:
// two clients in one directory would overwrite each other's "image.gif"
// between render and upload. A lock on a file in it would open the door to
// a second client as soon as that file is deleted or replaced. Returns -1
// when another client holds it; otherwise 0, with *fd the lock's
// descriptor, or -1 when the directory can't be opened (writing "image.gif"
// there then fails with its own message, or works unguarded).
static int lock_directory(int *fd)
{
    if (lock_dir(".", fd) != DIR_HELD)
        return 0;
    puts("Another zorvik_client is running in this directory.");
    puts("Start each client in a directory of its own.");
    return -1;
}

// One connection from lookup to its end. The lines printed for a failed
// lookup, socket or connect are those ends' reason.
// The farm's secret, read once at the start when --secret-file asks.
static std::string farm_secret;

#define CHALLENGE_PREFIX ">> Challenge "

// A server that requires the secret sends its challenge as the greeting's
// second line; the answer goes back as the first line.
static run_end answer_challenge(connection *c, const std::string &challenge, try_lines *t)
{
    if (challenge.empty()) {
        say(t, "The server sent no challenge; refusing it.\n");
        return RUN_GIVEN_UP;
    }
    std::string answer = secret_answer(farm_secret, challenge) + "\n";
    link_result r = send_request(c, answer.c_str());
    return r == LINK_OK ? RUN_ON : link_end(r);
}

static run_end connect_and_work(const client_args *args, const client_waits *waits, run_outcome *o,
                                try_lines *t)
{
    o->phase = PHASE_CONNECTING;
    o->frame = -1;
    o->reply[0] = 0;

    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(args->host, nullptr, &hints, &found) != 0 || !found) {
        say(t, "Host lookup failed %s.\n", args->host);
        return RUN_NO_SERVER;
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)args->port);
    addr.sin_addr = ((const sockaddr_in *)found->ai_addr)->sin_addr;
    freeaddrinfo(found);

    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        say(t, "Could not open socket.\n");
        return RUN_NO_SERVER;
    }
    std::string why;
    if (connect_within(sock, &addr, waits->connect_limit_ms, &why) == -1) {
        say(t, "Could not connect to server.\n");
        say(t, "%s:%d: %s\n", args->host, args->port, why.c_str());
        close(sock);
        return RUN_NO_SERVER;
    }
    // Requests and the upload's last piece are small writes that each
    // wait for an answer; without this, delayed acknowledgements stall
    // every frame for tens of milliseconds.
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    say(t, "Connected...\n");
    o->phase = PHASE_GREETING;
    connection c;
    start_connection(&c, sock, waits);
    // Room for the longest reply line, a named work line.
    static char line[WORK_LINE_MAX + 1];
    // The greeting's two lines are printed, not examined, except that a full
    // server sends its notice in their place and closes. A read given up on
    // its bound ends the run there.
    int full = 0;
    run_end end = RUN_ON;
    std::string challenge;
    for (int i = 0; i < 2 && end == RUN_ON; i++) {
        link_result r = read_buffer(&c, line);
        if (args->secret_file && i == 1 && challenge.empty() &&
            strncmp(line, CHALLENGE_PREFIX, strlen(CHALLENGE_PREFIX)) == 0) {
            challenge = line + strlen(CHALLENGE_PREFIX);
            i--;
            continue;
        }
        say(t, "%s\n", line);
        full = full || strcmp(line, FULL_NOTICE_LINE) == 0;
        if (r != LINK_OK && link_end(r) == RUN_GIVEN_UP)
            end = RUN_GIVEN_UP;
    }
    if (end == RUN_ON && args->secret_file)
        end = answer_challenge(&c, challenge, t);
    if (end == RUN_ON)
        end = work_loop(&c, line, o, t);
    close(sock);
    return full && end != RUN_DONE ? RUN_FULL : end;
}

int client_main(int argc, char **argv)
{
    // A send to a server that has gone must come back as an error.
    signal(SIGPIPE, SIG_IGN);
    // Whole lines reach a log file as they are printed, so a client that is
    // killed leaves the record of its frame up to the moment it died.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    client_args args;
    std::string reason;
    int action = client_command_line(argc, argv, &args, &reason);
    if (action != CLI_RUN)
        return cli_exit(action, &client_program, reason);
    return client_run(&args, &default_waits);
}

int client_run(const client_args *args, const client_waits *waits)
{
    calc_threads = args->threads;
    std::string why;
    if (args->secret_file && read_secret(args->secret_file, &farm_secret, &why) < 0) {
        printf("--secret-file %s refused: %s.\n", args->secret_file, why.c_str());
        return 1;
    }
    std::string isa_refused;
    if (deep_isa_choose(&calc_isa, &isa_refused) != 0) {
        puts(isa_refused.c_str());
        return 1;
    }

    puts("\nZorvik client routines - January 9, 2005");
    printf("Renders frames for a Zorvik frame server on port %d.\n\n", args->port);

    int lock_fd;
    if (lock_directory(&lock_fd) == -1)
        return 1;
    note_stop_signals();

    run_outcome o;
    memset(&o, 0, sizeof o);
    run_end end;
    // Tries since a --stay client began to wait after Done, none of which
    // has brought work; -1 while it is not waiting. The first few are told
    // in full, so the log shows what the waiting finds.
    const int tries_told = 3;
    int quiet = -1;
    for (int failures = 0;; failures++) {
        long had_frames = o.frames_got;
        try_lines lines = {quiet >= tries_told, ""};
        end = connect_and_work(args, waits, &o, &lines);
        bool brought_work = o.frames_got > had_frames;
        bool told = !lines.held;
        std::string why = end_line(&o, end);
        if (!why.empty() && told)
            puts(why.c_str());
        if (!(end == RUN_DONE ? args->stay : args->retry && end_retries(end)))
            break;
        // A connection that brought work shows the server is back: the
        // next pause starts short again.
        if (brought_work) {
            failures = 0;
            quiet = -1;
        }
        int pause = retry_pause_ms(waits->first_pause_ms, failures, random_unit());
        if (end == RUN_DONE && quiet < 0) {
            quiet = 0;
            printf("Staying for the next render: asking %s:%d again in %.1f s, quietly after %d tries.\n",
                   args->host, args->port, pause / 1000.0, tries_told);
        } else {
            if (quiet >= 0)
                quiet++;
            if (told)
                printf("Connecting to %s:%d again in %.1f s (try %d).\n", args->host, args->port,
                       pause / 1000.0, failures + 2);
        }
        fflush(stdout);
        pause_ms(pause);
    }
    if (lock_fd >= 0)
        close(lock_fd);
    return end_status(end);
}
