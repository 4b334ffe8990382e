// Verified frames. A frame is the same bytes whichever machine renders it,
// so a sample of the frames is rendered a second time on another peer
// address and compared: a machine with failing memory, other floating-point
// flags or a peer that uploads any whole file of the right size is found
// out, barred for the rest of the run, and every frame it uploaded is
// rendered again elsewhere.
//
// A picked frame's first file stays under its name while the frame waits;
// its ledger byte is open, so nothing counts it done, but "next" hands it
// out only through verify_claim, to an address that has not uploaded it.
// The check's upload is stored under the frame's name plus CHECK_SUFFIX and
// compared when its round makes it lasting. Equal: the frame is done and
// verified. Different: the second file is kept beside the first, and a
// third render decides; the address whose bytes lost is barred.
//
// What the ledger can't hold is the record beside it (verify_log.h),
// appended and synced in the sync thread's rounds before the ledger bytes
// it explains, and replayed at start-up. All state here is guarded by
// ledger_lock.
#include "zorvik_server.h"
#include "verify_log.h"
#include "whole_io.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#define CHECK_SUFFIX ".check"
#define SECOND_SUFFIX ".second"
// A frame goes back to an address that uploaded it only when no other
// address has asked for a frame for this long.
#define OTHER_ASKED_MS 10000

int verify_percent;

struct verify_rec {
    int fd = -1;                                 // the record, open for appending
    verify_log log;                              // its state, as replayed and appended
    std::set<int> free_waiting;                  // frames waiting for a check that no line holds
    std::map<std::string, long long> last_ask;   // each address's latest "next", in ms
};
static verify_rec verify;

int verify_picks(int n, int percent)
{
    // A fixed mix of the frame number, so that a restart picks the same
    // frames and the picks spread evenly over the animation.
    uint32_t h = (uint32_t)n * 2654435761u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return (int)(h % 100) < percent;
}

static verify_frame_state state_of(int n)
{
    auto it = verify.log.frames.find(n);
    return it == verify.log.frames.end() ? VFRAME_PLAIN : it->second.state;
}

static int waits(int n)
{
    verify_frame_state s = state_of(n);
    return s == VFRAME_WAITING || s == VFRAME_DIFFERED;
}

static int uploaded_by(int n, const char *address)
{
    for (const verify_upload &up : verify.log.frames.at(n).uploads)
        if (up.address == address)
            return 1;
    return 0;
}

int verify_barred(const char *address)
{
    if (!verify_percent)
        return 0;
    std::lock_guard<std::mutex> hold(ledger_lock);
    return verify.log.barred.count(address) != 0;
}

int verify_claim(ledger_rec *l, user_rec *u)
{
    if (!verify_percent)
        return -1;
    long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    verify.last_ask[u->location] = now;
    if (verify.free_waiting.empty())
        return -1;
    int pick = -1;
    for (int n : verify.free_waiting)
        if (!uploaded_by(n, u->location)) {
            pick = n;
            break;
        }
    if (pick < 0) {
        // Only one machine is left asking: a check on the same address is
        // better than none, and it keeps the animation from stalling.
        for (const auto &ask : verify.last_ask)
            if (ask.first != u->location && now - ask.second < OTHER_ASKED_MS)
                return -1;
        pick = *verify.free_waiting.begin();
    }
    verify.free_waiting.erase(pick);
    ledger_write_byte(l, pick, (unsigned char)u->line);
    return pick;
}

int verify_skip(ledger_rec *l, int n)
{
    if (!verify_percent || !waits(n))
        return 0;
    ledger_write_byte(l, n, LEDGER_OPEN);
    return 1;
}

int verify_takes_back(ledger_rec *l, int n)
{
    if (!verify_percent || !waits(n))
        return 0;
    ledger_write_byte(l, n, LEDGER_OPEN);
    verify.free_waiting.insert(n);
    return 1;
}

int verify_stored_name(int n, char *name, size_t size)
{
    if (!verify_percent)
        return 0;
    std::lock_guard<std::mutex> hold(ledger_lock);
    if (!waits(n))
        return 0;
    strncat(name, CHECK_SUFFIX, size - strlen(name) - 1);
    return 1;
}

static std::string stored_path(int n, const char *suffix)
{
    char name[600];
    frame_path(name, sizeof name, ledger.dir, plan.colour.format, n);
    return std::string(name) + suffix;
}

// A stored file's bytes; 0, or -1 when it can't be read.
static int read_stored(const char *path, std::string *bytes)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[65536];
    long got;
    while ((got = read_up_to(fd, buf, sizeof buf)) > 0)
        bytes->append(buf, (size_t)got);
    close(fd);
    return got < 0 ? -1 : 0;
}

// A PNG's pixels as 8-bit RGB; empty when libpng refuses it.
static std::vector<unsigned char> png_pixels(const std::string &bytes)
{
    std::vector<unsigned char> rgb;
    int width, height;
    std::string why;
    if (png_decode_rgb((const unsigned char *)bytes.data(), bytes.size(), &width, &height, &rgb, &why) < 0)
        rgb.clear();
    return rgb;
}

int frames_equal(const char *a, const char *b, frame_format format)
{
    std::string x, y;
    if (read_stored(a, &x) < 0 || read_stored(b, &y) < 0)
        return 0;
    if (x == y)
        return 1;
    // Equal pixels may be deflated differently by another zlib, so PNG
    // frames are compared as a viewer sees them. A GIF's bytes follow from
    // its pixels alone: GIF frames that differ in a byte differ.
    if (format != FRAME_PNG)
        return 0;
    std::vector<unsigned char> p = png_pixels(x);
    return !p.empty() && p == png_pixels(y);
}

// One record line: "KIND N", and the upload's address and line for "u",
// the agreeing upload for "k".
static void add_record(std::string *records, char kind, int n, const char *address = nullptr, int x = 0)
{
    char line[160];
    if (address)
        snprintf(line, sizeof line, "%c %d %s %d\n", kind, n, address, x);
    else if (kind == 'k')
        snprintf(line, sizeof line, "%c %d %d\n", kind, n, x);
    else
        snprintf(line, sizeof line, "%c %d\n", kind, n);
    *records += line;
}

// What the round decided for one upload, worked out without the lock.
struct upload_verdict {
    verify_frame_state before;
    std::string first, second;  // the waiting frame's uploaders, first and second
    int first_line = -1, second_line = -1;
    std::string loser;          // the address whose bytes lost, if any
    int loser_line = -1;
};

// The files of one upload, and the records that say what became of it.
static void judge(checked_upload &c, upload_verdict &v, std::string *records)
{
    int n = c.frame;
    std::string stored = stored_path(n, ""), check = stored_path(n, CHECK_SUFFIX),
                second = stored_path(n, SECOND_SUFFIX);
    if (v.before == VFRAME_PLAIN) {
        // Stored as a check while the frame waited, and the frame was opened
        // again since: it is the frame's first upload after all.
        if (c.as_check && rename(check.c_str(), stored.c_str()) != 0)
            unlink(check.c_str());
        add_record(records, 'u', n, c.address, c.line);
        c.done = !(verify_picks(n, verify_percent) || !verify.log.checked.count(c.address));
        if (!c.done)
            add_record(records, 'w', n);
        return;
    }
    if (v.before == VFRAME_WAITING) {
        add_record(records, 'u', n, c.address, c.line);
        c.done = frames_equal(check.c_str(), stored.c_str(), plan.colour.format);
        if (c.done) {
            unlink(check.c_str());
            add_record(records, 'v', n);
        } else {
            rename(check.c_str(), second.c_str());
            add_record(records, 's', n);
        }
        return;
    }
    int which = frames_equal(check.c_str(), stored.c_str(), plan.colour.format) ? 1
                : frames_equal(check.c_str(), second.c_str(), plan.colour.format) ? 2
                                                              : 0;
    unlink(check.c_str());
    // Three renders, three different files: the frame waits for a fourth,
    // and nobody is blamed on the word of one.
    c.done = which != 0;
    if (!c.done)
        return;
    add_record(records, 'u', n, c.address, c.line);
    add_record(records, 'k', n, nullptr, which);
    if (which == 2)
        rename(second.c_str(), stored.c_str());
    else
        unlink(second.c_str());
    v.loser = which == 1 ? v.second : v.first;
    v.loser_line = which == 1 ? v.second_line : v.first_line;
}

static int append_durably(const std::string &records)
{
    if (records.empty())
        return 0;
    ssize_t n;
    while ((n = write(verify.fd, records.data(), records.size())) < 0 && errno == EINTR)
        ;
    // A record that did not reach the disk whole must not be followed by
    // the ledger bytes it explains: such a frame stays open.
    return n == (ssize_t)records.size() && fdatasync(verify.fd) == 0 ? 0 : -1;
}

void verify_round(std::vector<checked_upload> &round)
{
    std::vector<upload_verdict> verdicts(round.size());
    std::vector<char> refused(round.size(), 0);
    {
        std::lock_guard<std::mutex> hold(ledger_lock);
        for (size_t i = 0; i < round.size(); i++) {
            checked_upload &c = round[i];
            upload_verdict &v = verdicts[i];
            v.before = waits(c.frame) ? state_of(c.frame) : VFRAME_PLAIN;
            refused[i] = verify.log.barred.count(c.address) != 0;
            auto f = verify.log.frames.find(c.frame);
            if (v.before == VFRAME_PLAIN || f == verify.log.frames.end())
                continue;
            const auto &ups = f->second.uploads;
            if (ups.size() >= 1)
                v.first = ups[0].address, v.first_line = ups[0].line;
            if (ups.size() >= 2)
                v.second = ups[1].address, v.second_line = ups[1].line;
        }
    }
    std::string records;
    for (size_t i = 0; i < round.size(); i++) {
        if (!round[i].on_disk)
            continue;
        if (refused[i]) {
            // The line was barred while it rendered: its bytes count for nothing.
            if (round[i].as_check)
                unlink(stored_path(round[i].frame, CHECK_SUFFIX).c_str());
            round[i].done = 0;
            continue;
        }
        judge(round[i], verdicts[i], &records);
    }
    std::vector<int> reopened;
    std::vector<std::string> bar_lines;
    {
        std::lock_guard<std::mutex> hold(ledger_lock);
        verify_log_replay(&verify.log, records);
        for (size_t i = 0; i < round.size(); i++) {
            const upload_verdict &v = verdicts[i];
            if (v.loser.empty() || verify.log.barred.count(v.loser))
                continue;
            std::string bar = "b " + v.loser + "\n";
            int count = 0;
            for (const auto &f : verify.log.frames) {
                if (f.first == round[i].frame)
                    continue;
                for (const verify_upload &up : f.second.uploads)
                    if (up.address == v.loser) {
                        reopened.push_back(f.first);
                        add_record(&bar, 'o', f.first);
                        count++;
                        break;
                    }
            }
            verify_log_replay(&verify.log, bar);
            records += bar;
            char line[256];
            snprintf(line, sizeof line,
                     "Address %s (line %d) uploaded frame %d unlike two other renders: it gets no more frames, and the %d other frames it uploaded are open again.\n",
                     v.loser.c_str(), v.loser_line, round[i].frame, count);
            bar_lines.push_back(line);
        }
    }
    int logged = append_durably(records) == 0;
    {
        std::lock_guard<std::mutex> hold(ledger_lock);
        for (int m : reopened)
            if (ledger.bytes[m] >= LEDGER_DONE) {
                verify.free_waiting.erase(m);
                ledger_reopen(&ledger, m);
            }
        for (size_t i = 0; i < round.size(); i++) {
            checked_upload &c = round[i];
            if (!c.on_disk)
                continue;
            // Opened again by a bar in this same round, or unrecorded: not done.
            if (!logged || (c.done && verify.log.frames.find(c.frame) == verify.log.frames.end()))
                c.done = 0;
            if (c.done)
                continue;
            ledger_give_back(&ledger, c.frame);
        }
    }
    for (const std::string &line : bar_lines)
        fputs(line.c_str(), stdout);
    fflush(stdout);
}

int verify_open(void)
{
    if (verify_percent < 0 || verify_percent > 100) {
        printf("Plan refused: VERIFY must be 0 to 100.\n");
        return -1;
    }
    if (!verify_percent)
        return 0;
    std::string path = std::string(ledger.dir) + "/" VERIFY_LOG_NAME;
    verify.fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (verify.fd < 0) {
        printf("Error opening %s for appending\n", path.c_str());
        return -1;
    }
    std::string text;
    char buf[65536];
    long got;
    while ((got = read_up_to(verify.fd, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)got);
    int bad = verify_log_replay(&verify.log, text);
    // A line cut short by a crash is dropped, so the next record starts a
    // line of its own.
    if (got < 0 || ftruncate(verify.fd, verify.log.whole_bytes) != 0) {
        printf("Error reading %s\n", path.c_str());
        return -1;
    }
    if (bad)
        printf("%d lines of %s are not records and are passed over.\n", bad, path.c_str());
    // The record is synced before the ledger bytes it explains, so the
    // ledger may lag it by one round: a frame verified is done, a frame
    // waiting or opened by a bar is open.
    for (const auto &f : verify.log.frames) {
        int n = f.first;
        if (n >= ledger.len)
            continue;
        if (f.second.state == VFRAME_VERIFIED && ledger.bytes[n] == LEDGER_OPEN)
            ledger_complete(&ledger, n);
        if (f.second.state == VFRAME_WAITING || f.second.state == VFRAME_DIFFERED) {
            if (ledger.bytes[n] == LEDGER_DONE)
                ledger_reopen(&ledger, n);
            verify.free_waiting.insert(n);
        }
    }
    for (int n : verify.log.opened)
        if (n < ledger.len && ledger.bytes[n] == LEDGER_DONE)
            ledger_reopen(&ledger, n);
    if (sync_ledger(ledger.fd) < 0) {
        printf("Could not sync %s\n", LEDGER_PATH);
        return -1;
    }
    printf("Verifying %d%% of the frames: %d verified, %d waiting for a check, %d addresses barred.\n",
           verify_percent, verify_log_count(&verify.log, VFRAME_VERIFIED, VFRAME_VERIFIED),
           (int)verify.free_waiting.size(), (int)verify.log.barred.size());
    return 0;
}
