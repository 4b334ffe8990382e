// zorvik_render: one frame of a plan without a farm. It reads the plan as
// the server does, works out the frame's work line as the server would send
// it, reads that line back as a client does and renders and encodes it
// with the client's own code, so the file is byte for byte the one a client
// would upload for that frame.
#include "frame_file.h"
#include "zorvik_client.h"
#include "zorvik_server.h"

#include <cerrno>
#include <cstring>

// main runs one sequence: the command line becomes a render_args, the plan and frame number become
// a frame_work, render_work turns that into pixels, and write_frame_file encodes them. Each step
// needs the one before, and a failure ends the run with exit status 1. The steps report through
// one shared reason string, which main prints on standard output; a refused command line goes
// through cli_exit instead. The settings live in plan, which is declared outside these functions
// and filled by frame_work_of. Counts are gathered only on request and written after the frame.
enum render_option { OPT_PLAN = 1, OPT_FRAME, OPT_THREADS, OPT_OUTPUT, OPT_COUNTS, OPT_HELP, OPT_VERSION };

// The first field of a row is the id that render_command_line switches on, so a new option needs a
// row here and a case there; without the case it would be refused as an operand.
static const cli_option render_options[] = {
    {OPT_PLAN, "-f", "--plan", "PLAN", "the plan: a server configuration file (default:\nzorvik_server.conf)", 0},
    {OPT_FRAME, nullptr, "--frame", "N", "the frame to render, from 0 (default 0)", 0},
    {OPT_THREADS, nullptr, "--threads", "N",
     "render with N threads, 1 to 1024, or auto for one per core\nthis process may use (default 1)", 0},
    {OPT_OUTPUT, "-o", "--output", "FILE", "write the frame to FILE (default: frameNNNNN.gif, or\n.png for a plan of PNG frames)", 0},
    {OPT_COUNTS, nullptr, "--counts", "FILE",
     "also write every pixel's remaining count to FILE as text,\none row a line (with SAMPLES n, the n x n samples' counts)", 0},
    {OPT_HELP, "-h", "--help", nullptr, "show this help and exit", 0},
    {OPT_VERSION, nullptr, "--version", nullptr, "show the version and exit", 0},
};

static const char *render_usage =
    "Usage: zorvik_render [-f PLAN] [--frame N] [--threads N|auto] [-o FILE] [--counts FILE]\n"
    "Renders one frame of a plan exactly as a client of a server with that plan\n"
    "would: the file it writes is byte for byte the one the client would upload.\n"
    "For trying a place and its counts before starting a farm. ZORVIK_ISA=scalar,\n"
    "avx2 or avx512 in the environment picks the deep renderer's vector path.\n"
    "\n";

static const char *render_usage_tail =
    "\n"
    "Exit status: 0 when the frame was written, 1 when the plan is refused or a\n"
    "file can't be written, 2 for a bad command line.\n";

static const cli_program render_program = {"zorvik_render", render_usage, render_options,
                                           CLI_COUNT(render_options), render_usage_tail};

// A null output makes main build a name from the frame number, and a null counts means that no
// counts are gathered. The plan starts as DEFAULT_CONFIG.
struct render_args {
    const char *plan;
    long frame;
    int threads;
    const char *output;
    const char *counts;
};

// Returns CLI_RUN, CLI_HELP, CLI_VERSION or CLI_REFUSE, and sets reason only for the last. Each
// option overwrites its field, so a repeated one keeps the last value given, while help and
// version end the loop at once and leave the rest unexamined.
static int render_command_line(int argc, char **argv, render_args *args, std::string *reason)
{
    *args = {DEFAULT_CONFIG, 0, 1, nullptr, nullptr};
    cli_parser p;
    cli_start(&p, argc, argv, &render_program);
    const char *text;
    for (int found; (found = cli_next(&p, &text)) != CLI_END;) {
        switch (found) {
        case OPT_HELP:
            return CLI_HELP;
        case OPT_VERSION:
            return CLI_VERSION;
        case OPT_PLAN:
            args->plan = text;
            break;
        case OPT_FRAME:
            // The upper limit is the largest int, so the cast to int in frame_work_of can't change
            // the number.
            if (parse_number(text, 0, 2147483647, &args->frame) != 0) {
                *reason = cli_reason(&render_program, "--frame takes a frame number from 0", text);
                return CLI_REFUSE;
            }
            break;
        case OPT_THREADS:
            // Only -1 means a refusal; whatever parse_threads gives for auto goes on to
            // render_work unchanged.
            args->threads = parse_threads(text);
            if (args->threads == -1) {
                *reason = cli_reason(&render_program, "--threads takes a number from 1 to 1024 or auto", text);
                return CLI_REFUSE;
            }
            break;
        case OPT_OUTPUT:
            args->output = text;
            break;
        case OPT_COUNTS:
            args->counts = text;
            break;
        case CLI_UNKNOWN:
            *reason = cli_reason(&render_program, "unknown option", text);
            return CLI_REFUSE;
        case CLI_NO_VALUE:
            *reason = cli_reason(&render_program, "missing value for", text);
            return CLI_REFUSE;
        default:
            *reason = cli_reason(&render_program, "takes no operand", text);
            return CLI_REFUSE;
        }
    }
    return CLI_RUN;
}

// Frame n's work as a client reads it from the server's line. 0, or -1
// with the line saying why.
static int frame_work_of(const char *path, long n, frame_work *w, std::string *reason)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        *reason = std::string("Can't read the plan ") + path + ": " + strerror(errno);
        return -1;
    }
    // The order counts: defaults first, since setting them after the read would undo what the file
    // says, and plan_fault last, so that it judges the finished plan.
    default_settings(&plan);
    read_config_stream(f);
    fclose(f);
    compute_steps(&plan);
    char why[256];
    if (plan_fault(&plan, why, sizeof why) < 0) {
        *reason = why;
        return -1;
    }
    // The lower end was checked with the option, so only the upper one is tested: in a plan of 10
    // frames, 9 passes and 10 is refused.
    if (n >= plan.frames) {
        *reason = "The plan has " + std::to_string(plan.frames) + " frames, 0 to " + std::to_string(plan.frames - 1) +
                  "; there is no frame " + std::to_string(n) + ".";
        return -1;
    }
    frame_work sent;
    std::string line;
    if (plan_frame_work(&plan, (int)n, &sent, why, sizeof why) < 0 || write_work_line(&sent, &line) < 0) {
        *reason = std::string("Frame ") + std::to_string(n) + " can't be sent: " + why;
        return -1;
    }
    // ">> WORD FIELDS\r\n", taken apart as the client takes it.
    std::string text = line.substr(3, line.size() - 5);
    // The five characters cut off above are the three of ">> " and the two of the line end: ">>
    // WORD 1 2\r\n" has 13, and the 8 kept are "WORD 1 2". The first blank then parts "WORD" from
    // "1 2". Without a blank the whole text is the word and the fields are empty.
    size_t blank = text.find(' ');
    std::string word = text.substr(0, blank), fields = blank == std::string::npos ? "" : text.substr(blank + 1);
    if (read_work_line(word.c_str(), fields.c_str(), w, why, sizeof why) < 0) {
        *reason = std::string("Refused the compute line: ") + why;
        return -1;
    }
    return 0;
}

// Writes the counts in order, ending a line after every row-th one. With a row of 3, k = 2 is
// followed by a newline and k = 3 by a space. The row is a divisor, so it must not be 0.
static int write_counts(const char *path, const std::vector<int> &counts, int row)
{
    FILE *out = fopen(path, "w");
    if (!out)
        return -1;
    for (size_t k = 0; k < counts.size(); k++)
        fprintf(out, "%d%c", counts[k], (long)(k + 1) % row == 0 ? '\n' : ' ');
    // The error flag has to be read before fclose ends the stream. fclose stands first in the test
    // below so that the file is closed even after a failed write, and its own result catches
    // errors in the last buffered output.
    int failed = ferror(out);
    return fclose(out) != 0 || failed ? -1 : 0;
}

int main(int argc, char **argv)
{
    render_args args;
    std::string reason;
    int action = render_command_line(argc, argv, &args, &reason);
    if (action != CLI_RUN)
        return cli_exit(action, &render_program, reason);
    deep_isa isa;
    frame_work w;
    if (deep_isa_choose(&isa, &reason) != 0 || frame_work_of(args.plan, args.frame, &w, &reason) != 0) {
        printf("%s\n", reason.c_str());
        return 1;
    }
    std::vector<pixel> pixels;
    std::vector<int> counts;
    // Without --counts a null pointer is passed, and the vector here stays empty.
    if (render_work(&w, args.threads, isa, &pixels, args.counts ? &counts : nullptr, &reason) != 0) {
        printf("Frame %ld can't be rendered: %s\n", args.frame, reason.c_str());
        return 1;
    }
    char name[64];
    // Frame 7 of a GIF plan becomes frame00007.gif; numbers above 99999 simply take more digits.
    // The format comes from the work, so a name given with -o doesn't change what is written.
    snprintf(name, sizeof name, "frame%05ld.%s", args.frame, w.colour.format == FRAME_PNG ? "png" : "gif");
    const char *output = args.output ? args.output : name;
    // Opened only once the render has succeeded, so a refused plan or a failed render leaves an
    // existing file as it was.
    FILE *out = fopen(output, "wb");
    if (!out) {
        printf("Can't write %s: %s\n", output, strerror(errno));
        return 1;
    }
    int failed = write_frame_file(out, &w, pixels.data(), &reason) != 0;
    failed |= ferror(out) != 0;
    // fclose comes first so that it runs whatever failed before. A plain stream error may leave
    // reason empty, in which case the message goes without its colon.
    if (fclose(out) != 0 || failed) {
        printf("Can't write %s%s%s\n", output, reason.empty() ? "" : ": ", reason.c_str());
        return 1;
    }
    // With samples the counts form a finer grid: a width of 320 and 2 samples give rows of 640.
    // Other forms of work count one sample per pixel.
    int samples = w.form == WORK_NAMED && w.colour.samples > 1 ? w.colour.samples : 1;
    if (args.counts && write_counts(args.counts, counts, w.width * samples) != 0) {
        printf("Can't write %s: %s\n", args.counts, strerror(errno));
        return 1;
    }
    return 0;
}
