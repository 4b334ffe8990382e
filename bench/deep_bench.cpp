// The deep renderer's figures: against the 80-bit renderer on a view both
// can draw, against an MPFR brute force at depth, bilinear steps against
// plain perturbation, the reference orbit's cost, and time per core on a
// frame of about 10^5 passes a pixel. Each time is the best of a few runs.
//
//   deep_bench [shallow|brute|bla|orbit|minibrot]...   (default: all)
#include "deep.h"
#include "minibrot.h"
#include "mpfr_oracle.h"
#include "zorvik_client.h"

#include <mpfr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

static double now(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A view `width` wide centred on the point, in the named form.
static frame_work view(const char *re, const char *im, const char *width, int w, int h, int count)
{
    frame_work f{};
    f.form = WORK_NAMED;
    f.centre_real = re;
    f.centre_imaginary = im;
    f.width = w;
    f.height = h;
    f.count = count;
    f.orbit_length = count;
    mpfr_t x, step;
    mpfr_inits2(256, x, step, (mpfr_ptr)0);
    mpfr_set_str(x, width, 10, MPFR_RNDN);
    mpfr_div_ui(step, x, (unsigned long)w, MPFR_RNDN);
    f.dx = f.dy = mpfr_xfloat(step);
    mpfr_div_si(x, x, -2, MPFR_RNDN);
    f.x0 = mpfr_xfloat(x);
    mpfr_mul_ui(step, step, (unsigned long)h, MPFR_RNDN);
    mpfr_div_si(step, step, -2, MPFR_RNDN);
    f.y0 = mpfr_xfloat(step);
    f.precision = -f.dx.e + 64;
    mpfr_clears(x, step, (mpfr_ptr)0);
    return f;
}

static const deep_reference *reference(const frame_work &f, std::shared_ptr<const deep_reference> *keep)
{
    std::string reason;
    *keep = deep_reference_for(f.centre_real, f.centre_imaginary, f.precision, f.orbit_length, &reason);
    return keep->get();
}

// Best time of `runs` renders of the frame's counts; the passes made on the
// way in *passes (count - remaining, summed).
static double time_counts(const frame_work &f, const deep_reference *ref, int threads, deep_isa isa, int runs,
                          double *passes)
{
    deep_grid grid;
    deep_grid_for(&f, &grid);
    std::vector<int> counts((size_t)f.width * f.height);
    double best = 1e30;
    for (int r = 0; r < runs; r++) {
        double t0 = now();
        deep_counts(counts.data(), nullptr, ref, &grid, threads, isa);
        double t = now() - t0;
        best = t < best ? t : best;
    }
    if (passes) {
        *passes = 0;
        for (int c : counts)
            *passes += f.count - c;
    }
    return best;
}

// The same reference without its tables: plain perturbation.
static deep_reference plain_of(const deep_reference *ref)
{
    deep_reference plain = *ref;
    plain.levels.clear();
    plain.zone = 0x1p-60;
    return plain;
}

static deep_isa best_isa(void)
{
    deep_isa isa;
    std::string reason;
    deep_isa_choose(&isa, &reason);
    return isa;
}

// A point on the boundary near Seahorse Valley, 1e-13 wide, where both
// renderers give nearly the same frame (the 80-bit one about the point's
// nearest doubles). The two take turns, five rounds, so a drift in the
// machine's speed falls on both: the ratio of each round, median and
// spread.
static void shallow(void)
{
    const char *re = "-0.743643887037158704752191506114774", *im = "0.131825904205311970493132056385139";
    frame_work f = view(re, im, "1e-13", 640, 480, 5000);
    std::shared_ptr<const deep_reference> keep;
    const deep_reference *ref = reference(f, &keep);
    const double x = strtod(re, nullptr), y = strtod(im, nullptr);
    calc_params c = {640, 480, x - 0.5e-13, x + 0.5e-13, y - 0.375e-13, y + 0.375e-13, 5000};
    std::vector<pixel> buffer(640 * 480);
    auto time_80bit = [&]() {
        fflush(stdout);
        FILE *keep_out = stdout;
        stdout = fopen("/dev/null", "w");
        double t0 = now();
        calc_frame(buffer.data(), &c, 1);
        double t = now() - t0;
        fclose(stdout);
        stdout = keep_out;
        return t;
    };
    printf("640x480, 1e-13 wide, count 5000, one thread, five rounds (median, min-max):\n");
    const deep_isa isas[] = {DEEP_ISA_SCALAR, DEEP_ISA_AVX2, DEEP_ISA_AVX512};
    for (deep_isa isa : isas) {
        setenv("ZORVIK_ISA", deep_isa_name(isa), 1);
        deep_isa chosen;
        std::string reason;
        if (deep_isa_choose(&chosen, &reason) != 0)
            continue;
        // The scalar path is an order slower than either: one round.
        int rounds = isa == DEEP_ISA_SCALAR ? 1 : 5;
        std::vector<double> ratio, t80, td;
        double passes = 0;
        for (int r = 0; r < rounds; r++) {
            t80.push_back(time_80bit());
            td.push_back(time_counts(f, ref, 1, chosen, 1, &passes));
            ratio.push_back(t80.back() / td.back());
        }
        std::sort(ratio.begin(), ratio.end());
        std::sort(t80.begin(), t80.end());
        std::sort(td.begin(), td.end());
        printf("  %-7s 80-bit %6.3f s, deep %6.3f s: %5.2fx (%.2f-%.2f)  (%.0f passes a pixel)\n",
               deep_isa_name(chosen), t80[rounds / 2], td[rounds / 2], ratio[rounds / 2], ratio.front(),
               ratio.back(), passes / (640 * 480));
    }
    unsetenv("ZORVIK_ISA");
}

// Pixel (i, j)'s remaining count by brute force, at the frame's bits + 64.
static int brute_count(const frame_work &f, int i, int j)
{
    long bits = f.precision + 64;
    mpfr_t a, b, s;
    mpfr_inits2(bits, a, b, s, (mpfr_ptr)0);
    mpfr_set_d(s, f.dx.m, MPFR_RNDN), mpfr_mul_2si(s, s, f.dx.e, MPFR_RNDN), mpfr_mul_ui(s, s, i, MPFR_RNDN);
    mpfr_set_d(a, f.x0.m, MPFR_RNDN), mpfr_mul_2si(a, a, f.x0.e, MPFR_RNDN), mpfr_add(a, a, s, MPFR_RNDN);
    mpfr_set_str(s, f.centre_real.c_str(), 10, MPFR_RNDN), mpfr_add(a, a, s, MPFR_RNDN);
    mpfr_set_d(s, f.dy.m, MPFR_RNDN), mpfr_mul_2si(s, s, f.dy.e, MPFR_RNDN), mpfr_mul_ui(s, s, j, MPFR_RNDN);
    mpfr_set_d(b, f.y0.m, MPFR_RNDN), mpfr_mul_2si(b, b, f.y0.e, MPFR_RNDN), mpfr_add(b, b, s, MPFR_RNDN);
    mpfr_set_str(s, f.centre_imaginary.c_str(), 10, MPFR_RNDN), mpfr_add(b, b, s, MPFR_RNDN);
    int remaining = mpfr_remaining(a, b, f.count, bits);
    mpfr_clears(a, b, s, (mpfr_ptr)0);
    return remaining;
}

// Brute force of the first `n` pixels of row 0: seconds a pixel.
static double brute_seconds(const frame_work &f, int n)
{
    double t0 = now();
    for (int i = 0; i < n; i++)
        brute_count(f, i, 0);
    return (now() - t0) / n;
}

// 1e-300 wide by the Seahorse Valley's neck, where every pixel takes about
// 18,000 passes, and about a Misiurewicz point (z_4 is a fixed point, here
// to 1000 digits) with structure at every scale: the deep renderer on one
// thread against MPFR on a few pixels.
static const char *mis_re =
    "-1.01096363845622161025785445738622565463805442826253483876931177660780840740470584274821219810516779033404531908556741193971546144260911882355703907680301615758418143435454482306810666402941937826741189160781952644899539699533446682339312669900981755715042520653886699186134433396160061056277538514425960956070356822164327995613303692671476037779728405471268019807049595643431226130746218967378729105718156798011974862432778852122321403461414763630557687940308535051413491830290156250699019697103013983053924171441560695971404518403130646297572937526949235780834190080334599321631047277565102427518415567882860217117494166014994292168729820163412084468559854036611053169988354920408821721758551579669112773238736658541913437718460690637952961013445961198963342644412463211482083831589156200335794774948376981165488573041344217465208750805788439867684451431896769019091975933734307774014681012582243383655015596620385148128253616662669586629874466285477170335635740309213481784037921124430727794001523563324992e-01";
static const char *mis_im =
    "9.562865108091415007710960577299774358098333365105291700343143215005246590657167325269784107873398072043444724926469284366752406567465722656200815719741551313831228054884443810571677870203738395055477279309548311953190385170024877917670113105649462054553485859930615004427397447762045980085973915977603864276670744042253335354323566859404712327457083787857148248615873869675060108354066122688803113441095405220822267412663824851779098634770481811864806258738023969258382884081571925537012152280038588430181998328078474272633699174145410614739462589128789150553234349685929460773865017350529015660291220913396489775264958117114382643295654496157898274583055178847925814745420284296331306738636568497266813488050852556156070118798087306796335619488770524635469632864809712414972256317737930927791171028536023786748249296403835050376368416443718404941248192130019583547845448325690133411045103455350609521993487005760316821655656717224296679140427394529521728044627178041783201825478255681195658248350998519586045e-01";

static void brute(void)
{
    struct place {
        const char *name, *re, *im;
        int count;
    } places[] = {
        {"neck, ~18,000 passes", "-0.75", "0.000175", 40000},
        {"Misiurewicz point", mis_re, mis_im, 20000},
    };
    printf("320x240, 1e-300 wide, one thread, against MPFR at the frame's bits + 64:\n");
    for (const place &p : places) {
        frame_work f = view(p.re, p.im, "1e-300", 320, 240, p.count);
        std::shared_ptr<const deep_reference> keep;
        const deep_reference *ref = reference(f, &keep);
        double passes;
        double t = time_counts(f, ref, 1, best_isa(), 2, &passes);
        double b = brute_seconds(f, 4);
        double per_pixel = t / (320 * 240);
        printf("  %-22s %6.0f passes a pixel: deep %.3f s a frame (%.2f us a pixel), MPFR %.3f s a pixel: %.0fx\n",
               p.name, passes / (320 * 240), t, per_pixel * 1e6, b, b / per_pixel);
    }
}

static void bla(void)
{
    struct place {
        const char *name, *re, *im, *width;
        int count;
    } places[] = {
        {"neck, 1e-300", "-0.75", "0.000175", "1e-300", 40000},
        {"Misiurewicz, 1e-300", mis_re, mis_im, "1e-300", 20000},
        {"Misiurewicz, 1e-1000", mis_re, mis_im, "1e-1000", 20000},
    };
    printf("320x240, bilinear steps against plain perturbation, one thread:\n");
    for (const place &p : places) {
        frame_work f = view(p.re, p.im, p.width, 320, 240, p.count);
        std::shared_ptr<const deep_reference> keep;
        const deep_reference *ref = reference(f, &keep);
        deep_reference plain = plain_of(ref);
        double passes;
        double with = time_counts(f, ref, 1, best_isa(), 2, &passes);
        double without = time_counts(f, &plain, 1, best_isa(), 1, nullptr);
        printf("  %-22s %6.0f passes a pixel: BLA %.3f s, plain %.3f s: %.1fx\n", p.name, passes / (320 * 240), with,
               without, without / with);
    }
}

static void orbit(void)
{
    printf("Reference orbit (MPFR), its tables, and their memory:\n");
    struct place {
        const char *re, *im;
        long precision, length;
    } places[] = {
        {"-0.75", "0.000175", 1064, 40000},
        {mis_re, mis_im, 3400, 20000},
    };
    for (const place &p : places) {
        std::string reason;
        double t0 = now();
        std::shared_ptr<const deep_reference> ref =
            deep_reference_for(p.re, p.im, p.precision, p.length + 1, &reason);
        double t = now() - t0;
        size_t bytes = ref->z.size() * sizeof(double);
        for (const std::vector<bla_step> &level : ref->levels)
            bytes += level.size() * sizeof(bla_step);
        long n = ref->last + 1;
        printf("  %5ld bits, %6ld passes: %.3f s (%.2f us a pass), %.0f bytes a pass (16 orbit, the rest tables)\n",
               p.precision, n, t, t / n * 1e6, (double)bytes / n);
    }
}

// A frame 5e-433 wide about a copy of the set (minibrot.h), where every
// pixel takes over 105,000 passes and those next to the copy many more:
// the frame a deep zoom into a copy ends on, timed on one core and on all
// of them, beside the figure published for a renderer with bilinear steps.
static void minibrot(void)
{
    const int count = 200000;
    frame_work f = view(minibrot_re, minibrot_im, "5e-433", 640, 360, count);
    std::shared_ptr<const deep_reference> keep;
    double t0 = now();
    const deep_reference *ref = reference(f, &keep);
    double orbit = now() - t0;
    double passes = 0, best = 1e30, worst = 0;
    for (int r = 0; r < 3; r++) {
        double t = time_counts(f, ref, 1, best_isa(), 1, &passes);
        best = t < best ? t : best;
        worst = t > worst ? t : worst;
    }
    int cores = (int)std::thread::hardware_concurrency();
    cores = cores > 0 ? cores : 1;
    double all = time_counts(f, ref, cores, best_isa(), 3, nullptr);
    printf("640x360, 5e-433 wide about a copy of period 12689, count %d, %.0f passes a pixel:\n", count,
           passes / (640 * 360));
    printf("  reference orbit and tables   %7.2f s (%ld bits)\n", orbit, f.precision);
    printf("  one thread                   %7.2f s (%.2f to %.2f s in 3 runs)\n", best, best, worst);
    printf("  %3d threads                  %7.2f s (%.2f s a core)\n", cores, all, all * cores);
    // The frame's middle row, through the copy, every 20th pixel against
    // the brute force.
    deep_grid grid;
    deep_grid_for(&f, &grid);
    std::vector<int> counts(640 * 360);
    deep_counts(counts.data(), nullptr, ref, &grid, cores, best_isa());
    int equal = 0, inside = 0;
    for (int i = 10; i < 640; i += 20) {
        int want = brute_count(f, i, 180);
        equal += counts[180 * 640 + i] == want;
        inside += want == 0;
    }
    printf("  MPFR at %ld bits on 32 pixels of the middle row (%d inside): %d equal\n", f.precision + 64, inside,
           equal);
    printf("  published: 2 min on 16 threads for a 5e-433 minibrot (resolution unknown), 1920 s a core:"
           " %.0fx this frame's one thread\n",
           1920 / best);
}

int main(int argc, char **argv)
{
    struct part {
        const char *name;
        void (*run)(void);
    } parts[] = {{"shallow", shallow}, {"brute", brute}, {"bla", bla}, {"orbit", orbit}, {"minibrot", minibrot}};
    for (const part &p : parts) {
        bool wanted = argc < 2;
        for (int i = 1; i < argc; i++)
            wanted = wanted || strcmp(argv[i], p.name) == 0;
        if (wanted) {
            p.run();
            fflush(stdout);
        }
    }
    return 0;
}
