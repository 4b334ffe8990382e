// zorvik_animate: joins the stored frames into one looping animated GIF, in
// ledger order. It streams: one frame file is in memory at a time. The
// animation is written under a temporary name next to the output and
// renamed only when it is complete, so a failed or interrupted run never
// leaves a half-written file under the final name.
#include "zorvik_tools.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

enum animate_option { OPT_FRAMES = 1, OPT_FPS, OPT_DELAY, OPT_SKIP, OPT_HELP, OPT_VERSION };

static const cli_option animate_options[] = {
    {OPT_FRAMES, "-f", "--frames", "DIR",
     "the directory of the ledger DIR/frames.dat and the frames\n"
     "DIR/frame00000.gif, ... (default: frames)", 0},
    {OPT_FPS, "-r", "--fps", "N", "frames per second, 1 to 100 (default: 25)", 0},
    {OPT_DELAY, "-d", "--delay", "N", "hundredths of a second per frame, 1 to 65535, instead of --fps", 0},
    {OPT_SKIP, "-s", "--skip", nullptr,
     "leave out frames that are missing, not done or damaged,\nand say how many were left out", 0},
    {OPT_HELP, "-h", "--help", nullptr, "show this help and exit", 0},
    {OPT_VERSION, nullptr, "--version", nullptr, "show the version and exit", 0},
};

static const char *usage_head =
    "Usage: zorvik_animate [OPTIONS] [OUTPUT]\n"
    "Joins the stored frames into one looping animated GIF, OUTPUT (animation.gif\n"
    "unless given), frame 0 first, in ledger order. A frame that is missing, not\n"
    "done or damaged stops the run, and no output is written. An OUTPUT that is\n"
    "the ledger or one of the frames, by any name or link, is refused, and so is\n"
    "one that exists and is not a regular file (a device, a pipe, a directory).\n"
    "\n";

static const char *usage_tail =
    "\n"
    "Exit status: 0 when the animation was written, 1 when it was not, 2 for a\n"
    "bad command line.\n";

static const cli_program animate_program = {"zorvik_animate", usage_head, animate_options,
                                            CLI_COUNT(animate_options), usage_tail};

// What an option's value must be: the reason when it is missing or wrong.
static const char *value_rule(int id)
{
    if (id == OPT_FRAMES)
        return "--frames needs a directory";
    if (id == OPT_FPS)
        return "--fps needs a number from 1 to 100";
    return "--delay needs a number from 1 to 65535";
}

// The temporary file, removed if the run is interrupted.
static char temp_path[4096];

static void on_signal(int sig)
{
    if (temp_path[0])
        unlink(temp_path);
    signal(sig, SIG_DFL);
    raise(sig);
}

struct animate_run {
    const char *dir;
    const char *output;
    int delay;
    int skip;
    animation anim;       // started once the output is open
    long frames;          // ledger entries seen
    long skipped;
    // The file already under the output's name, which the finished
    // animation will replace: its device and inode, when there is one.
    int output_exists;
    struct stat output_id;
};

// An output that is already one of the inputs would be replaced by the
// animation: the ledger, or a frame. Whatever path or link names it, the
// device and inode say whether it is the same file.
static int is_output(const animate_run *run, const struct stat *st)
{
    return run->output_exists && st->st_dev == run->output_id.st_dev &&
           st->st_ino == run->output_id.st_ino;
}

// One ledger entry: 0 written, 1 left out (--skip), -1 the run must stop.
static int add_frame(animate_run *run, long n, int state)
{
    char path[FRAME_PATH_MAX];
    frame_path(run->dir, n, path);
    // Checked whatever the frame's state: a frame still being uploaded
    // would lose its file as surely as a done one.
    struct stat st;
    if (stat(path, &st) == 0 && is_output(run, &st)) {
        fprintf(stderr, "zorvik_animate: %s: is frame %ld (%s), which is never written over\n",
                run->output, n, path);
        return -1;
    }
    int r = animation_add(&run->anim, n, state);
    if (r < 0) {
        fprintf(stderr, "zorvik_animate: %s: cannot write: %s\n", temp_path, strerror(errno));
        return -1;
    }
    if (r == FRAME_WRITTEN)
        return 0;
    if (!run->skip) {
        fprintf(stderr, "zorvik_animate: frame %ld: %s\n", n, run->anim.fault);
        return -1;
    }
    fprintf(stderr, "zorvik_animate: skipping frame %ld: %s\n", n, run->anim.fault);
    run->skipped++;
    return 1;
}

static void ledger_too_long(const char *path)
{
    fprintf(stderr, "zorvik_animate: %s: longer than any ledger: more than %ld frames\n", path,
            LEDGER_FRAMES_MAX);
}

// Streams every ledger entry into the animation. 0, or -1 (reason printed).
static int add_frames(animate_run *run)
{
    std::string ledger_path = std::string(run->dir) + "/frames.dat";
    char why[128];
    long long size;
    int fd = open_regular(ledger_path.c_str(), &size, why, sizeof why);
    if (fd < 0) {
        fprintf(stderr, "zorvik_animate: %s: cannot open the ledger: %s\n", ledger_path.c_str(),
                why);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && is_output(run, &st)) {
        fprintf(stderr, "zorvik_animate: %s: is the ledger %s, which is never written over\n",
                run->output, ledger_path.c_str());
        close(fd);
        return -1;
    }
    if (size > LEDGER_FRAMES_MAX) {
        ledger_too_long(ledger_path.c_str());
        close(fd);
        return -1;
    }
    FILE *ledger = fdopen(fd, "rb");
    if (!ledger) {
        fprintf(stderr, "zorvik_animate: %s: %s\n", ledger_path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    int c;
    while ((c = getc(ledger)) != EOF) {
        // A ledger that grows past the longest plan while it is read is
        // not one either.
        if (run->frames == LEDGER_FRAMES_MAX) {
            ledger_too_long(ledger_path.c_str());
            fclose(ledger);
            return -1;
        }
        if (add_frame(run, run->frames++, c) < 0) {
            fclose(ledger);
            return -1;
        }
    }
    int failed = ferror(ledger);
    fclose(ledger);
    if (failed) {
        fprintf(stderr, "zorvik_animate: %s: cannot read the ledger\n", ledger_path.c_str());
        return -1;
    }
    if (run->frames == 0) {
        fprintf(stderr, "zorvik_animate: %s: the ledger is empty: it holds no frames\n",
                ledger_path.c_str());
        return -1;
    }
    if (run->anim.written == 0) {
        fprintf(stderr, "zorvik_animate: no frame to animate: all %ld were left out\n",
                run->frames);
        return -1;
    }
    if (write_animation_tail(run->anim.out) < 0) {
        fprintf(stderr, "zorvik_animate: %s: cannot write: %s\n", temp_path, strerror(errno));
        return -1;
    }
    return 0;
}

// Writes the animation under the temporary name and puts it in place.
static int animate(animate_run *run)
{
    if (snprintf(temp_path, sizeof temp_path, "%s.tmp-XXXXXX", run->output) >=
        (int)sizeof temp_path) {
        temp_path[0] = '\0';
        fprintf(stderr, "zorvik_animate: %s: name too long\n", run->output);
        return -1;
    }
    run->output_exists = stat(run->output, &run->output_id) == 0;
    // The finished animation is renamed over the output, which would put a
    // file in place of a device node, a named pipe or a socket: whatever
    // used it before would find it gone. Only a regular file is replaced.
    if (run->output_exists && !S_ISREG(run->output_id.st_mode)) {
        temp_path[0] = '\0';
        fprintf(stderr, "zorvik_animate: %s: is not a regular file, which is never written over\n",
                run->output);
        return -1;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGHUP, on_signal);
    int fd = mkstemp(temp_path);
    if (fd < 0) {
        fprintf(stderr, "zorvik_animate: %s: cannot create: %s\n", run->output, strerror(errno));
        temp_path[0] = '\0';
        return -1;
    }
    // mkstemp makes the file private; the animation gets the ordinary
    // permissions of a new file.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    FILE *out = fdopen(fd, "wb");
    if (!out) {
        fprintf(stderr, "zorvik_animate: %s: %s\n", temp_path, strerror(errno));
        close(fd);
        unlink(temp_path);
        return -1;
    }

    animation_start(&run->anim, run->dir, out, run->delay);
    int r = add_frames(run);
    if (r == 0 && (fflush(out) != 0 || fsync(fileno(out)) != 0)) {
        fprintf(stderr, "zorvik_animate: %s: cannot write: %s\n", temp_path, strerror(errno));
        r = -1;
    }
    if (fclose(out) != 0 && r == 0) {
        fprintf(stderr, "zorvik_animate: %s: cannot write: %s\n", temp_path, strerror(errno));
        r = -1;
    }
    if (r == 0 && rename(temp_path, run->output) != 0) {
        fprintf(stderr, "zorvik_animate: %s: cannot rename to %s: %s\n", temp_path, run->output,
                strerror(errno));
        r = -1;
    }
    if (r < 0)
        unlink(temp_path);
    temp_path[0] = '\0';
    return r;
}

int main(int argc, char **argv)
{
    animate_run run = {};
    run.dir = FRAME_DIR;
    run.output = "animation.gif";
    run.delay = ANIMATION_DELAY;
    int have_output = 0;

    cli_parser p;
    cli_start(&p, argc, argv, &animate_program);
    const char *text;
    long v;
    for (int found; (found = cli_next(&p, &text)) != CLI_END;) {
        switch (found) {
        case OPT_HELP:
        case OPT_VERSION:
            return cli_exit(found == OPT_HELP ? CLI_HELP : CLI_VERSION, &animate_program, "");
        case OPT_SKIP:
            run.skip = 1;
            break;
        case OPT_FRAMES:
            run.dir = text;
            break;
        case OPT_FPS:
            if (parse_number(text, 1, 100, &v) < 0)
                return cli_refuse(&animate_program, value_rule(found), text);
            run.delay = (int)((100 + v / 2) / v);
            break;
        case OPT_DELAY:
            if (parse_number(text, 1, 65535, &v) < 0)
                return cli_refuse(&animate_program, value_rule(found), text);
            run.delay = (int)v;
            break;
        case CLI_NO_VALUE:
            return cli_refuse(&animate_program, value_rule(p.missing), nullptr);
        case CLI_UNKNOWN:
            return cli_refuse(&animate_program, "unknown option", text);
        default:
            if (text[0] == '-' && text[1] != '\0')
                return cli_refuse(&animate_program, "unknown option", text);
            if (have_output)
                return cli_refuse(&animate_program, "more than one output given", text);
            run.output = text;
            have_output = 1;
        }
    }

    if (animate(&run) < 0)
        return 1;
    printf("wrote %s: %ld frames of %dx%d, %d/100 s each\n", run.output, run.anim.written,
           run.anim.width, run.anim.height, run.delay);
    if (run.skip)
        printf("skipped %ld of %ld frames\n", run.skipped, run.frames);
    return 0;
}
