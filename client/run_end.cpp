// How a connection ends: the line that says why, the exit status, and for
// --retry the pause before the next try and the signals that stop it.
#include "zorvik_client.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

// "frame 12", or "its frame" when the compute line had no number.
static std::string frame_text(const run_outcome *o)
{
    return o->frame >= 0 ? "frame " + std::to_string(o->frame) : std::string("its frame");
}

static std::string doing(const run_outcome *o)
{
    switch (o->phase) {
    case PHASE_GREETING:
        return "waiting for its greeting";
    case PHASE_AWAITING_LEAVE:
        return "asking to upload " + frame_text(o);
    case PHASE_SENDING:
        return "uploading " + frame_text(o);
    case PHASE_UPLOADED:
        return "asking for a frame after uploading " + frame_text(o);
    default:
        return "asking for a frame";
    }
}

std::string end_line(const run_outcome *o, run_end end)
{
    switch (end) {
    case RUN_FULL:
        return "The server is full: it has no free line for this client.";
    case RUN_LOST:
        return "Lost the connection to the server while " + doing(o) + ".";
    case RUN_REFUSED:
        return std::string("The server answered \"") + o->reply + "\" while " + doing(o) + ".";
    default:
        return "";
    }
}

int end_status(run_end end)
{
    return end == RUN_DONE ? 0 : 1;
}

int end_retries(run_end end)
{
    // A fault of this machine (the scratch file, a frame it can't hold)
    // comes back with every connection; it is left to whoever runs the
    // client, who is told by status 1.
    return end != RUN_DONE && end != RUN_LOCAL && end != RUN_ON;
}

run_end link_end(link_result r)
{
    return r == LINK_CLOSED || r == LINK_FAILED ? RUN_LOST : RUN_GIVEN_UP;
}

int retry_pause_ms(int first, int failures, double jitter)
{
    const int longest = 30 * first;
    int pause = first;
    for (int i = 0; i < failures && pause < longest; i++)
        pause *= 2;
    if (pause > longest)
        pause = longest;
    if (jitter < 0)
        jitter = 0;
    if (jitter > 1)
        jitter = 1;
    return pause - (int)(pause / 5 * jitter);
}

double random_unit(void)
{
    // Seeded by time and process, so clients started together still differ.
    static unsigned state;
    if (state == 0)
        state = (unsigned)time(nullptr) ^ ((unsigned)getpid() << 16) ^ 1u;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return (state % 1000001) / 1000000.0;
}

void pause_ms(int ms)
{
    timespec left = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1) {
    }
}

static void on_stop(int sig)
{
    // Only async-signal-safe calls here: a fixed text and write.
    const char *text = sig == SIGINT ? "Stopped by SIGINT.\n" : "Stopped by SIGTERM.\n";
    ssize_t unused = write(STDOUT_FILENO, text, strlen(text));
    (void)unused;  // nothing is left to tell if the line can't be written
    signal(sig, SIG_DFL);
    raise(sig);
    // Still here only as the first process of a container (of a PID
    // namespace), for which the kernel drops a signal's default action:
    // end with the status the signal would have given.
    _exit(128 + sig);
}

void note_stop_signals(void)
{
    signal(SIGINT, on_stop);
    signal(SIGTERM, on_stop);
}
