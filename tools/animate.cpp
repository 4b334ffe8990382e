// zorvik_animate: joins the stored frames into one looping animated GIF, or
// into an MP4 or WebM video, in ledger order. It streams: one frame file is
// in memory at a time (two with frames made between them). The animation
// is written under a temporary name next to the output and renamed only
// when it is complete, so a failed or interrupted run never leaves a
// half-written file under the final name.
#include "zorvik_tools.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

enum animate_option {
    OPT_FRAMES = 1, OPT_FPS, OPT_DELAY, OPT_SKIP, OPT_QUALITY, OPT_SIZE, OPT_BETWEEN, OPT_HELP, OPT_VERSION
};

static const cli_option animate_options[] = {
    {OPT_FRAMES, "-f", "--frames", "DIR",
     "the directory of the ledger DIR/frames.dat and the frames\n"
     "DIR/frame00000.gif, ... or .png (default: frames)", 0},
    {OPT_FPS, "-r", "--fps", "N", "frames per second, 1 to 100 (default: 25)", 0},
    {OPT_DELAY, "-d", "--delay", "N", "hundredths of a second per frame, 1 to 65535, instead of --fps", 0},
    {OPT_SKIP, "-s", "--skip", nullptr,
     "leave out frames that are missing, not done or damaged,\nand say how many were left out", 0},
    {OPT_QUALITY, "-q", "--quality", "N",
     "a video's constant quality, lower is better: 0 to 51 for\n.mp4 (default: 18), 0 to 63 for .webm (default: 24)", 0},
    {OPT_SIZE, nullptr, "--size", "WxH",
     "a video's size, the frames scaled to it (default: theirs);\nan odd side loses its last column or row", 0},
    {OPT_BETWEEN, "-b", "--between", "N",
     "a video of N frames for each step from one stored frame\nto the next, zooming between them (1 to 1000; needs a\nsteady zoom in DIR/frames.plan)", 0},
    {OPT_HELP, "-h", "--help", nullptr, "show this help and exit", 0},
    {OPT_VERSION, nullptr, "--version", nullptr, "show the version and exit", 0},
};

static const char *usage_head =
    "Usage: zorvik_animate [OPTIONS] [OUTPUT]\n"
    "Joins the stored frames into one looping animated GIF, OUTPUT (animation.gif\n"
    "unless given), frame 0 first, in ledger order; an OUTPUT ending in .mp4 gets\n"
    "an H.264 video, one ending in .webm a VP9 video. A frame that is missing, not\n"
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
    if (id == OPT_QUALITY)
        return "--quality needs a number from 0 to 63";
    if (id == OPT_SIZE)
        return "--size needs a width and a height from 2 to 65535, as 640x480";
    if (id == OPT_BETWEEN)
        return "--between needs a number from 1 to 1000";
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

    // A video: its settings, made once the first frame gives the size.
    video_settings video;
    int between;          // video frames per step between stored frames, 0 for none
    zoom_path zoom;       // the plan's steady zoom, with between
    video_out out;
    int video_open;
    std::vector<uint32_t> frame, before, made;   // the frame read, the one before it, a frame made
    long total;           // video frames to come, as far as the ledger tells
    long shown;           // tenths of them reported, without a terminal
    int bar;              // the progress bar is on a terminal
    int bar_shown;
    double started, drawn;
};

static double seconds_now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

// The bar is redrawn at most ten times a second and at the end; without a
// terminal a line goes out at each tenth of the frames.
static void show_progress(animate_run *run)
{
    long done = run->out.frames;
    long total = run->total > done ? run->total : done;
    double now = seconds_now();
    char text[256];
    if (run->bar) {
        if (done < total && now - run->drawn < 0.1)
            return;
        run->drawn = now;
        encode_progress(done, total, now - run->started, 1, text, sizeof text);
        printf("\r%s", text);
        run->bar_shown = 1;
    } else {
        long tenth = total > 0 ? done * 10 / total : 10;
        if (tenth <= run->shown)
            return;
        run->shown = tenth;
        encode_progress(done, total, now - run->started, 0, text, sizeof text);
        printf("%s\n", text);
    }
    fflush(stdout);
}

static void end_progress(animate_run *run)
{
    if (run->bar_shown)
        printf("\n");
    run->bar_shown = 0;
}

static void video_failed(animate_run *run, const char *err)
{
    end_progress(run);
    fprintf(stderr, "zorvik_animate: %s: %s\n", temp_path, err);
}

static int put_picture(animate_run *run, const uint32_t *rgb)
{
    char err[512];
    if (video_put(&run->out, rgb, err, sizeof err) < 0) {
        video_failed(run, err);
        return -1;
    }
    show_progress(run);
    return 0;
}

// The video frames from the frame before to the one just read (none when
// this is the first), or from the last frame alone at the end.
static int put_between(animate_run *run, const uint32_t *to)
{
    if (run->before.empty())
        return 0;
    int steps = to ? run->between : 1;
    for (int step = 0; step < steps; step++) {
        between_frame(&run->zoom, run->before.data(), to, step, run->between, run->made.data(),
                      run->out.frame_width, run->out.frame_height);
        if (put_picture(run, run->made.data()) < 0)
            return -1;
    }
    return 0;
}

static int start_video(animate_run *run)
{
    animation *a = &run->anim;
    if (run->between && (a->width != run->zoom.width || a->height != run->zoom.height)) {
        fprintf(stderr, "zorvik_animate: frame %ld is %dx%d, but the plan's frames are %dx%d\n", a->first,
                a->width, a->height, run->zoom.width, run->zoom.height);
        return -1;
    }
    // Frames made between are made at the video's size, which the encoder
    // then takes as it is.
    int w = a->width, h = a->height;
    if (run->between) {
        if (run->video.width)
            w = run->video.width, h = run->video.height;
        run->made.resize((size_t)w * h);
    }
    char err[512];
    std::string path = temp_path;
    run->video_open = 1;
    if (video_open(&run->out, path.c_str(), &run->video, w, h, err, sizeof err) < 0) {
        fprintf(stderr, "zorvik_animate: %s: %s\n", run->output, err);
        return -1;
    }
    run->started = seconds_now();
    return 0;
}

// One frame into the video: FRAME_WRITTEN, FRAME_REFUSED (the reason in
// the animation's fault) or -1, its reason printed.
static int add_video_frame(animate_run *run, long n, int state)
{
    int r = animation_image(&run->anim, n, state, &run->frame);
    if (r != FRAME_WRITTEN)
        return r;
    if (run->anim.written == 1 && start_video(run) < 0)
        return -1;
    if (!run->between)
        return put_picture(run, run->frame.data()) < 0 ? -1 : FRAME_WRITTEN;
    if (put_between(run, run->frame.data()) < 0)
        return -1;
    run->before.swap(run->frame);
    return FRAME_WRITTEN;
}

static int finish_video(animate_run *run)
{
    if (run->between && put_between(run, nullptr) < 0)
        return -1;
    char err[512];
    if (video_finish(&run->out, err, sizeof err) < 0) {
        video_failed(run, err);
        return -1;
    }
    end_progress(run);
    return 0;
}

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
    frame_path(run->dir, run->anim.format, n, path);
    // Checked whatever the frame's state: a frame still being uploaded
    // would lose its file as surely as a done one.
    struct stat st;
    if (stat(path, &st) == 0 && is_output(run, &st)) {
        fprintf(stderr, "zorvik_animate: %s: is frame %ld (%s), which is never written over\n",
                run->output, n, path);
        return -1;
    }
    int r;
    if (run->video.format != VIDEO_NONE) {
        if ((r = add_video_frame(run, n, state)) < 0)
            return -1;
    } else if ((r = animation_add(&run->anim, n, state)) < 0) {
        fprintf(stderr, "zorvik_animate: %s: cannot write: %s\n", temp_path, strerror(errno));
        return -1;
    }
    if (r == FRAME_WRITTEN)
        return 0;
    end_progress(run);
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
    run->total = run->between && size > 0 ? (long)(size - 1) * run->between + 1 : (long)size;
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
        end_progress(run);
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
    if (run->video.format != VIDEO_NONE)
        return finish_video(run);
    if (write_animation_tail(run->anim.out) < 0) {
        fprintf(stderr, "zorvik_animate: %s: cannot write: %s\n", temp_path, strerror(errno));
        return -1;
    }
    return 0;
}

// A video is written by libavformat, which opens the file by its name;
// this descriptor only made it. It is synced once complete, so the rename
// can never put in place a file whose data a crash would lose.
static int write_video(animate_run *run, int fd)
{
    close(fd);
    animation_start(&run->anim, run->dir, nullptr, run->delay);
    int r = add_frames(run);
    if (run->video_open)
        video_close(&run->out);
    if (r < 0)
        return -1;
    int sync = open(temp_path, O_RDONLY | O_CLOEXEC);
    if (sync < 0 || fsync(sync) != 0) {
        fprintf(stderr, "zorvik_animate: %s: cannot write: %s\n", temp_path, strerror(errno));
        r = -1;
    }
    if (sync >= 0)
        close(sync);
    return r;
}

static int write_gif(animate_run *run, int fd)
{
    FILE *out = fdopen(fd, "wb");
    if (!out) {
        fprintf(stderr, "zorvik_animate: %s: %s\n", temp_path, strerror(errno));
        close(fd);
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
    return r;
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
    if (run->between) {
        std::string record = std::string(run->dir) + "/" PLAN_RECORD_NAME;
        char why[512];
        if (read_zoom_path(record.c_str(), &run->zoom, why, sizeof why) < 0) {
            temp_path[0] = '\0';
            fprintf(stderr, "zorvik_animate: %s: %s\n", record.c_str(), why);
            return -1;
        }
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

    int r = run->video.format != VIDEO_NONE ? write_video(run, fd) : write_gif(run, fd);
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

// "WxH" with both sides from 2 to 65535 and no more pixels than a frame
// may have. 0, or -1.
static int parse_size(const char *text, int *w, int *h)
{
    const char *x = strchr(text, 'x');
    if (!x)
        return -1;
    std::string wide(text, (size_t)(x - text));
    long a, b;
    if (parse_number(wide.c_str(), 2, FRAME_SIDE_MAX, &a) < 0 || parse_number(x + 1, 2, FRAME_SIDE_MAX, &b) < 0 ||
        a * b > FRAME_PIXELS_MAX)
        return -1;
    *w = (int)a;
    *h = (int)b;
    return 0;
}

// The options that only a video has, checked once the output's format is
// known. 0, or the exit status of a refusal.
static int check_video_options(animate_run *run, int quality, int sized)
{
    int format = run->video.format;
    if (format == VIDEO_NONE) {
        if (quality >= 0 || sized || run->between)
            return cli_refuse(&animate_program,
                              "--quality, --size and --between are for a video: an OUTPUT ending in "
                              ".mp4 or .webm", nullptr);
        return 0;
    }
    if (quality > video_quality_max(format)) {
        char what[96];
        snprintf(what, sizeof what, "--quality of a %s video is from 0 to %d",
                 format == VIDEO_MP4 ? ".mp4" : ".webm", video_quality_max(format));
        std::string value = std::to_string(quality);
        return cli_refuse(&animate_program, what, value.c_str());
    }
    run->video.quality = quality >= 0 ? quality : video_quality_default(format);
    // Frames between are made from two neighbours; a gap has no neighbour.
    if (run->between && run->skip)
        return cli_refuse(&animate_program, "--between needs every frame, so it can't --skip", nullptr);
    return 0;
}

int main(int argc, char **argv)
{
    animate_run run = {};
    run.dir = FRAME_DIR;
    run.output = "animation.gif";
    run.delay = ANIMATION_DELAY;
    run.video.rate_num = 100 / ANIMATION_DELAY;
    run.video.rate_den = 1;
    int have_output = 0, quality = -1, sized = 0;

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
            run.video.rate_num = (int)v;
            run.video.rate_den = 1;
            break;
        case OPT_DELAY:
            if (parse_number(text, 1, 65535, &v) < 0)
                return cli_refuse(&animate_program, value_rule(found), text);
            run.delay = (int)v;
            run.video.rate_num = 100;
            run.video.rate_den = (int)v;
            break;
        case OPT_QUALITY:
            if (parse_number(text, 0, 63, &v) < 0)
                return cli_refuse(&animate_program, value_rule(found), text);
            quality = (int)v;
            break;
        case OPT_SIZE:
            if (parse_size(text, &run.video.width, &run.video.height) < 0)
                return cli_refuse(&animate_program, value_rule(found), text);
            sized = 1;
            break;
        case OPT_BETWEEN:
            if (parse_number(text, 1, 1000, &v) < 0)
                return cli_refuse(&animate_program, value_rule(found), text);
            run.between = (int)v;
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
    run.video.format = video_format_of(run.output);
    if (int refused = check_video_options(&run, quality, sized))
        return refused;
    run.bar = isatty(STDOUT_FILENO);

    if (animate(&run) < 0)
        return 1;
    if (run.video.format == VIDEO_NONE && run.anim.format == FRAME_PNG)
        printf("reduced %ld of the %ld PNG frames to the 256 colours a GIF frame holds; an OUTPUT "
               "ending in .mp4 or .webm keeps every colour\n",
               run.anim.reduced, run.anim.written);
    if (run.video.format == VIDEO_NONE)
        printf("wrote %s: %ld frames of %dx%d, %d/100 s each\n", run.output, run.anim.written,
               run.anim.width, run.anim.height, run.delay);
    else if (run.video.rate_den == 1)
        printf("wrote %s: %ld frames of %dx%d, %d frames/s\n", run.output, run.out.frames,
               run.out.video_width, run.out.video_height, run.video.rate_num);
    else
        printf("wrote %s: %ld frames of %dx%d, %.2f frames/s\n", run.output, run.out.frames,
               run.out.video_width, run.out.video_height, (double)run.video.rate_num / run.video.rate_den);
    if (run.skip)
        printf("skipped %ld of %ld frames\n", run.skipped, run.frames);
    return 0;
}
