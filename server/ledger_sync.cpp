// Finished frames made lasting, many at a time. A frame counts as done only
// once its file and that file's name are on disk, and its done byte is
// synced after that. A sync takes a millisecond or more; a worker that
// waited for it would hold up every line it serves. So the worker hands the
// frame over and serves its other lines, and one thread makes lasting, in
// one round, every frame handed over since its last round: the files and
// their names in one sync, then the done bytes, the ledger once.
//
// While its frame is handed over a line is "settling": it still holds the
// frame, and its worker reads no command from it until the round's result
// is posted back (line, frame, done) and the worker has applied it. So by
// the reply to its next command the frame is done.
#include "zorvik_server.h"

#include <condition_variable>
#include <thread>
#include <unistd.h>
#include <vector>

struct handed_frame {
    int line;
    int frame;
    FILE *f;  // the frame's file, written and flushed; null when already on disk
    char location[64];  // the uploader's address
    int as_check;       // stored under the frame's check name
};

// The sync thread waits on these for the life of the process, so they are
// never destroyed: a condition variable destroyed at exit while a thread
// waits on it would hold the exit up for ever.
static std::mutex &sync_lock = *new std::mutex;  // guards the three below
static std::condition_variable &sync_wake = *new std::condition_variable;  // handed over, or settled
static std::vector<handed_frame> &handed_over = *new std::vector<handed_frame>;
static long handed_count, settled_count;  // frames handed over, and settled, so far

std::atomic<long> sync_rounds{0};

// The line's worker owns its record: the result goes to it as a post.
static void post_result(const handed_frame &h, int done)
{
    worker_rec *w = &workers[h.line % WORKERS];
    {
        std::lock_guard<std::mutex> hold(w->post_lock);
        w->settled.push_back({h.line, h.frame, done});
    }
    // Workers of a server; a test that calls the ledger directly has none.
    if (w->wake_fd >= 0)
        wake_worker(h.line % WORKERS);
}

static void sync_round(const std::vector<handed_frame> &round)
{
    std::vector<FILE *> files(round.size());
    for (size_t i = 0; i < round.size(); i++)
        files[i] = round[i].f;
    std::vector<char> ok(round.size(), 1);
    int names_ok = sync_frame_files(ledger.dirfd, files.data(), files.size(), ok.data()) == 0;
    // An upload the check keeps back (waiting, or refused) is given back by
    // the check and not marked done here.
    std::vector<char> kept(round.size(), 0);
    if (verify_percent) {
        std::vector<checked_upload> checked;
        for (size_t i = 0; i < round.size(); i++) {
            const handed_frame &h = round[i];
            checked.push_back({h.frame, h.line, h.location, h.as_check, ok[i] && names_ok, 1});
        }
        verify_round(checked);
        for (size_t i = 0; i < round.size(); i++)
            kept[i] = checked[i].on_disk && !checked[i].done;
    }
    // Per frame: 1 its done byte is this round's, 0 it was done already,
    // -1 the disk refused the byte, which counts as a failed ledger sync.
    std::vector<signed char> fresh(round.size(), 0);
    {
        std::lock_guard<std::mutex> hold(ledger_lock);
        for (size_t i = 0; i < round.size(); i++) {
            int n = round[i].frame;
            if (kept[i])
                continue;
            if (ok[i] && names_ok) {
                fresh[i] = (signed char)ledger_mark_done(&ledger, n);
                if (fresh[i] < 0)
                    ledger_give_back(&ledger, n);
            } else {
                ledger.unwritable.insert(n);
                ledger_give_back(&ledger, n);
            }
        }
    }
    // Synced outside the lock, so that "next" on other lines goes on.
    int ledger_ok = sync_ledger(ledger.fd) == 0;
    int all = 0;
    std::vector<char> done(round.size(), 0);
    {
        std::lock_guard<std::mutex> hold(ledger_lock);
        for (size_t i = 0; i < round.size(); i++) {
            done[i] = ok[i] && names_ok && fresh[i] >= 0 && (ledger_ok || !fresh[i]);
            if (fresh[i] <= 0)
                continue;
            int n = round[i].frame;
            if (ledger_ok)
                all |= ledger_count_done(&ledger, n);
            else
                ledger_give_back(&ledger, n);
        }
    }
    for (size_t i = 0; i < round.size(); i++) {
        if (!ok[i] || !names_ok)
            printf("Frame %d could not be synced to disk; every other open frame goes out before it again.\n",
                   round[i].frame);
        else if (fresh[i] < 0 || (!ledger_ok && fresh[i] > 0))
            printf("Could not sync the ledger after frame %d; the frame is open again.\n", round[i].frame);
    }
    if (all)
        printf("All %d frames are done.\n", ledger.limit);
    fflush(stdout);
    sync_rounds++;
    for (size_t i = 0; i < round.size(); i++)
        post_result(round[i], done[i]);
}

static void sync_frames(void)
{
    std::unique_lock<std::mutex> hold(sync_lock);
    for (;;) {
        sync_wake.wait(hold, [] { return !handed_over.empty(); });
        std::vector<handed_frame> round;
        round.swap(handed_over);
        hold.unlock();
        sync_round(round);
        hold.lock();
        settled_count += (long)round.size();
        sync_wake.notify_all();
    }
}

void complete_frame(user_rec *u, FILE *f)
{
    if (u->frame < 0) {
        if (f)
            fclose(f);
        return;
    }
    static std::once_flag started;
    std::call_once(started, [] { std::thread(sync_frames).detach(); });
    u->settling = true;
    {
        std::lock_guard<std::mutex> hold(sync_lock);
        handed_frame h = {u->line, u->frame, f, {0}, u->as_check};
        snprintf(h.location, sizeof h.location, "%s", u->location);
        handed_over.push_back(h);
        handed_count++;
    }
    sync_wake.notify_all();
}

void wait_for_disk(void)
{
    std::unique_lock<std::mutex> hold(sync_lock);
    long target = handed_count;
    sync_wake.wait(hold, [target] { return settled_count >= target; });
}
