// What the colour settings cost: the demo's last frame rendered (one
// thread) with a cycled gradient alone, with the fractional count, and
// with 2 x 2 and 3 x 3 samples, each as the ratio to the cycle alone; and
// the PNG encoder's time against the GIF encoder's on the same pixels.
// Medians of alternated runs, with their spread.
#include "frame_file.h"
#include "png_write.h"
#include "zorvik_client.h"
#include "zorvik_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

static double now_s(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The demo plan's last frame with `extra` settings after it.
static frame_work last_frame(const char *demo, const std::string &extra)
{
    FILE *f = fopen(demo, "r");
    default_settings(&plan);
    if (f) {
        read_config_stream(f);
        fclose(f);
    }
    std::string more = extra;
    for (size_t at = 0; at < more.size();) {
        size_t end = more.find('\n', at);
        parse_config_piece(more.substr(at, end - at).c_str());
        at = end + 1;
    }
    compute_steps(&plan);
    frame_work w;
    char why[320];
    if (plan_fault(&plan, why, sizeof why) < 0 || plan_frame_work(&plan, plan.frames - 1, &w, why, sizeof why) < 0) {
        printf("%s\n", why);
        exit(1);
    }
    return w;
}

struct figure {
    std::vector<double> times;
    double median(void)
    {
        std::vector<double> t = times;
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    }
    double low(void) { return *std::min_element(times.begin(), times.end()); }
    double high(void) { return *std::max_element(times.begin(), times.end()); }
};

int main(int argc, char **argv)
{
    const char *demo = argc > 1 ? argv[1] : "examples/demo.conf";
    const int runs = argc > 2 ? atoi(argv[2]) : 5;
    const char *kinds[] = {"cycle", "cycle + SMOOTH ON", "cycle + SAMPLES 2", "cycle + SAMPLES 3"};
    const std::string settings[] = {
        "COLOURING CYCLE\nFRAME_FORMAT PNG\n",
        "COLOURING CYCLE\nFRAME_FORMAT PNG\nSMOOTH ON\n",
        "COLOURING CYCLE\nFRAME_FORMAT PNG\nSAMPLES 2\n",
        "COLOURING CYCLE\nFRAME_FORMAT PNG\nSAMPLES 3\n",
    };
    deep_isa isa;
    std::string reason;
    if (deep_isa_choose(&isa, &reason) < 0) {
        printf("%s\n", reason.c_str());
        return 1;
    }
    frame_work work[4];
    for (int k = 0; k < 4; k++)
        work[k] = last_frame(demo, settings[k]);
    figure render[4], gif, png;
    std::vector<pixel> pixels;
    // Once each first, so the reference orbit is made before timing.
    for (int k = 0; k < 4; k++)
        render_work(&work[k], 1, isa, &pixels, nullptr, &reason);
    for (int r = 0; r < runs; r++) {
        for (int k = 0; k < 4; k++) {
            double t = now_s();
            render_work(&work[k], 1, isa, &pixels, nullptr, &reason);
            render[k].times.push_back(now_s() - t);
        }
        render_work(&work[0], 1, isa, &pixels, nullptr, &reason);
        FILE *out = fopen("/dev/null", "wb");
        double t = now_s();
        lzw_compress(out, pixels.data(), work[0].width, work[0].height);
        gif.times.push_back(now_s() - t);
        t = now_s();
        png_write_frame(out, pixels.data(), work[0].width, work[0].height, &reason);
        png.times.push_back(now_s() - t);
        fclose(out);
    }
    printf("The demo's last frame, %d x %d, count %d, one thread on the %s path, %d runs:\n", work[0].width,
           work[0].height, work[0].count, deep_isa_name(isa), runs);
    for (int k = 0; k < 4; k++)
        printf("  %-20s %7.3f s (%.3f to %.3f), %.2f x the cycle alone\n", kinds[k], render[k].median(),
               render[k].low(), render[k].high(), render[k].median() / render[0].median());
    printf("  GIF encode %.2f ms (%.2f to %.2f), PNG encode %.2f ms (%.2f to %.2f): PNG %.2f x GIF\n",
           gif.median() * 1e3, gif.low() * 1e3, gif.high() * 1e3, png.median() * 1e3, png.low() * 1e3,
           png.high() * 1e3, png.median() / gif.median());
    return 0;
}
