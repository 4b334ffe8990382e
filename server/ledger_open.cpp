// The ledger at start-up: the lock that keeps a second server off the same
// frames, a new ledger written so that it is whole or absent, the plan
// record beside it, and recovery of an existing one in one pass and one
// write: held frames opened, a short ledger extended, done frames whose
// file is not a whole frame opened again.
#include "zorvik_server.h"
#include "dir_lock.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

// Frames past the plan that a ledger's recovery still looks after.
#define LEDGER_SLACK (1L << 20)

static int write_all(int fd, const void *bytes, size_t len, off_t at)
{
    return transfer_all(fd, (char *)bytes, len, at, TRANSFER_WRITE);
}

static int read_all(int fd, void *bytes, size_t len)
{
    return transfer_all(fd, (char *)bytes, len, 0, TRANSFER_READ);
}

void ledger_close(ledger_rec *l)
{
    if (l->fd >= 0)
        close(l->fd);
    if (l->dirfd >= 0)
        close(l->dirfd);
    free(l->bytes);
    l->fd = -1;
    l->dirfd = -1;
    l->bytes = nullptr;
    l->len = 0;
    l->limit = 0;
    l->cursor = 0;
    l->highest_first = 0;
    l->done = 0;
    l->given_back.clear();
    l->unwritable.clear();
    l->at_back.clear();
}

// Opens the ledger's directory and locks it; -1 with the reason printed.
// The directory rather than the file is locked, so that two servers that
// both find no ledger cannot both make one.
static int lock_directory(ledger_rec *l, const char *path)
{
    const char *slash = strrchr(path, '/');
    size_t dlen = slash ? (size_t)(slash - path) : 0;
    if (dlen >= sizeof l->dir)
        dlen = sizeof l->dir - 1;
    if (slash && dlen == 0) {
        strcpy(l->dir, "/");
    } else if (slash) {
        memcpy(l->dir, path, dlen);
        l->dir[dlen] = 0;
    } else {
        strcpy(l->dir, ".");
    }
    int r = lock_dir(l->dir, &l->dirfd);
    if (r == DIR_LOCKED)
        return 0;
    if (r == DIR_HELD)
        printf("Another server is using %s/ (its ledger %s): stop it, or start this one "
               "in another directory.\n", l->dir, path);
    else if (r == DIR_NOT_LOCKED)
        printf("Can't lock %s/ for the ledger %s.\n", l->dir, path);
    else
        printf("Error opening %s for writing\n", path);
    return -1;
}

static int create_ledger(ledger_rec *l, const char *name, int frames)
{
    size_t len = frames > 0 ? (size_t)frames : 0;
    unsigned char *open_bytes = (unsigned char *)malloc(len ? len : 1);
    if (!open_bytes)
        return -1;
    memset(open_bytes, LEDGER_OPEN, len);
    int r = write_durably(l->dirfd, l->dir, name, open_bytes, len);
    free(open_bytes);
    return r;
}

static int write_plan_record(ledger_rec *l, const plan_rec *p)
{
    std::vector<char> text(PLAN_RECORD_MAX);
    int len = plan_record_text(p, text.data(), text.size());
    if (len < 0)
        return -1;
    return write_durably(l->dirfd, l->dir, PLAN_RECORD_NAME, text.data(), (size_t)len);
}

// Reads the record beside the ledger into `text`: 1 read, 0 there is none,
// -1 when it is there but can't be read in full, with the reason in `why`.
static int load_plan_record(const char *path, char *text, char *why, size_t size)
{
    // Not blocking, so that a pipe in the record's place is refused below
    // rather than waited on for ever.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return 0;
    if (fd < 0) {
        snprintf(why, size, "%s", strerror(errno));
        return -1;
    }
    struct stat st;
    int r = -1;
    if (fstat(fd, &st) < 0)
        snprintf(why, size, "%s", strerror(errno));
    else if (!S_ISREG(st.st_mode))
        snprintf(why, size, "not a regular file");
    else if (st.st_size >= PLAN_RECORD_MAX)
        snprintf(why, size, "%lld bytes, more than any record", (long long)st.st_size);
    else if (read_all(fd, text, (size_t)st.st_size) < 0)
        snprintf(why, size, "cut short or unreadable");
    else if (memchr(text, 0, (size_t)st.st_size))
        snprintf(why, size, "a zero byte");
    else
        r = 1;
    if (r == 1)
        text[st.st_size] = 0;
    close(fd);
    return r;
}

// 0 when the record agrees with the plan or there is none (a ledger older
// than the record is taken as made by this plan, and the record written);
// -1 with the reason printed otherwise. A record that is there but can't
// be read is never passed over: the frames beside it would be taken for
// this plan's without a check.
static int check_plan_record(ledger_rec *l, const plan_rec *p)
{
    char path[512];
    snprintf(path, sizeof path, "%s/%s", l->dir, PLAN_RECORD_NAME);
    std::vector<char> record(PLAN_RECORD_MAX);
    char why[512];
    plan_rec made;
    int found = load_plan_record(path, record.data(), why, sizeof why);
    if (found == 0) {
        if (write_plan_record(l, p) == 0)
            return 0;
        printf("Can't write %s.\n", path);
        return -1;
    }
    if (found < 0 || plan_record_read(record.data(), &made, why, sizeof why) < 0) {
        printf("The plan record %s can't be read in full (%s): restore it, remove it to take the "
               "frames in %s/ as made with this plan, or move %s/ away to start afresh.\n",
               path, why, l->dir, l->dir);
        return -1;
    }
    if (plan_record_differs(&made, p, l->dir, why, sizeof why)) {
        printf("%s\n", why);
        return -1;
    }
    return 0;
}

// Held bytes lost their lines with the last run; done bytes whose file is
// not a whole frame of the plan were never truly done. One pass over the
// copy, which also leaves the cursor at the first open frame; returns how
// many bytes it changed.
// Whether each done frame below the limit has a whole file: 1, 0, or 2
// for a byte that is not done. A cold start of a million done frames waits
// on the disk for each file's ends in turn, so the files are looked at by
// several threads at once, each taking every CHECK_THREADS-th frame.
#define CHECK_THREADS 16
static std::vector<char> check_done_files(const ledger_rec *l, const plan_rec *p)
{
    std::vector<char> whole((size_t)l->limit, 2);
    auto check = [l, p, &whole](int from) {
        char name[512];
        for (int i = from; i < l->limit; i += CHECK_THREADS) {
            if (l->bytes[i] != LEDGER_DONE)
                continue;
            frame_path(name, sizeof name, l->dir, p->colour.format, i);
            whole[(size_t)i] = (char)stored_frame_whole(p->colour.format, name, p->width, p->height);
        }
    };
    std::vector<std::thread> checkers;
    for (int t = 1; t < CHECK_THREADS && t < l->limit; t++)
        checkers.emplace_back(check, t);
    check(0);
    for (std::thread &c : checkers)
        c.join();
    return whole;
}

static long recover_bytes(ledger_rec *l, const plan_rec *p)
{
    long changed = 0, reopened = 0;
    int first = -1;
    std::vector<char> whole = check_done_files(l, p);
    l->cursor = l->limit;
    for (long i = 0; i < l->len; i++) {
        unsigned char b = l->bytes[i];
        if (b == LEDGER_DONE && i < l->limit) {
            if (whole[(size_t)i] == 1) {
                l->done++;
                continue;
            }
            reopened++;
            if (first < 0)
                first = (int)i;
        }
        if (b < LEDGER_DONE || (b == LEDGER_DONE && i < l->limit)) {
            l->bytes[i] = LEDGER_OPEN;
            changed++;
        }
        if (l->bytes[i] == LEDGER_OPEN && i < l->cursor)
            l->cursor = (int)i;
    }
    if (reopened)
        printf("%ld done frames have no whole %dx%d file and are open again, the first frame %d.\n",
               reopened, p->width, p->height, first);
    return changed;
}

int ledger_open(ledger_rec *l, const char *path, const plan_rec *p)
{
    ledger_close(l);
    if (lock_directory(l, path) < 0) {
        ledger_close(l);
        return -1;
    }
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    int frames = p->frames > 0 ? p->frames : 0;

    struct stat st;
    // Only a ledger that isn't there is made anew. One that is there but
    // can't be read holds finished frames: opening it for update below
    // fails and says so, and nothing is lost.
    int missing = lstat(path, &st) < 0 && (errno == ENOENT || errno == ENOTDIR);
    if (missing) {
        // The record first: a ledger is never on disk without the plan
        // that made it, or a start with another plan would take its frames
        // for its own. Frames made under an earlier plan went with its
        // ledger.
        if (write_plan_record(l, p) < 0) {
            printf("Error opening %s/%s for writing\n", l->dir, PLAN_RECORD_NAME);
            ledger_close(l);
            return -1;
        }
        if (create_ledger(l, name, frames) < 0) {
            printf("Error opening %s for writing\n", path);
            ledger_close(l);
            return -1;
        }
    } else if (S_ISLNK(st.st_mode)) {
        // Its target, wherever it is, would be rewritten as a ledger.
        printf("The ledger %s is a symbolic link; refusing it.\n", path);
        ledger_close(l);
        return -1;
    }
    l->fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    if (l->fd < 0 || fstat(l->fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size > INT_MAX) {
        printf("Error opening %s for appending\n", path);
        ledger_close(l);
        return -1;
    }
    if (!missing && check_plan_record(l, p) < 0) {
        ledger_close(l);
        return -1;
    }

    // Bytes past the plan are frames never handed out. Up to a slack past
    // the plan they are kept and their held bytes opened; of a ledger far
    // longer (a sparse file of 2^31 bytes) only the plan's part is kept,
    // which would otherwise be held in memory and written back whole.
    long on_disk = (long)st.st_size;
    l->len = on_disk <= (long)frames + LEDGER_SLACK ? on_disk : frames;
    long room = l->len > frames ? l->len : frames;
    l->bytes = (unsigned char *)malloc(room ? (size_t)room : 1);
    if (!l->bytes || (l->len && read_all(l->fd, l->bytes, (size_t)l->len) < 0)) {
        printf("Error reading %s\n", path);
        ledger_close(l);
        return -1;
    }
    l->limit = l->len < frames ? (int)l->len : frames;
    long changed = recover_bytes(l, p);
    if (l->len < frames) {
        printf("The ledger %s held %ld of the plan's %d frames; the other %ld are open.\n", path,
               l->len, frames, frames - l->len);
        memset(l->bytes + l->len, LEDGER_OPEN, (size_t)(frames - l->len));
        changed += frames - l->len;
        l->len = frames;
        l->limit = frames;
    } else if (on_disk > frames) {
        printf("The ledger %s holds %ld frames, the plan %d; frames %d and up are never handed out.\n",
               path, on_disk, frames, frames);
    }
    // Highest first: the cursor starts above every frame and runs down.
    l->highest_first = p->order == ORDER_LAST;
    if (l->highest_first)
        l->cursor = l->limit;
    if (changed && (write_all(l->fd, l->bytes, (size_t)l->len, 0) < 0 || fdatasync(l->fd) < 0)) {
        printf("Error writing %s\n", path);
        ledger_close(l);
        return -1;
    }
    return 0;
}

int open_ledger(void)
{
    // A new user should not have to know that the directory is needed; if it
    // cannot be made, creating the ledger fails and says so.
    mkdir(FRAME_DIR, 0777);
    return ledger_open(&ledger, LEDGER_PATH, &plan);
}
