// A geometric zoom from the whole set down to 1e-13 wide, through the real
// server and clients: the views that reach the clients are the steady
// zoom's to the last bits their doubles hold, and the frames are what the
// 80-bit renderer makes of those views.
#include "farm.h"
#include "steady_zoom.h"
#include "zorvik_client.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Around a point on the boundary near Seahorse Valley, picture up = +i.
const plan_rec deep = {160, 120, 3000, 24, {-2.5, 1.0, 1.3125, -1.3125},
                       {-0.743643887037201, -0.743643887037101, 0.131825904205368, 0.131825904205293}};

// The compute lines the clients printed, by frame: the bounds as text and
// as the doubles they read back as.
struct wire_view {
    std::string text[4];
    calc_params params;
};

// True for a bound sent as the shallow six-decimal text.
bool six_decimals(const std::string &text)
{
    size_t point = text.find('.');
    return point != std::string::npos && text.size() - point == 7 && text.find('e') == std::string::npos;
}

std::map<int, wire_view> compute_lines(const farm &f, int clients)
{
    std::map<int, wire_view> views;
    const std::string head = ">> compute ";
    for (int i = 1; i <= clients; i++) {
        std::string log = read_file(f.client_log(i));
        for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
            std::string line = log.substr(at + head.size(), log.find('\n', at) - at - head.size());
            std::vector<std::string> field;
            for (size_t from = 0;; ) {
                size_t comma = line.find(',', from);
                field.push_back(line.substr(from, comma - from));
                if (comma == std::string::npos)
                    break;
                from = comma + 1;
            }
            if (field.size() != 8)
                continue;
            wire_view v;
            for (int k = 0; k < 4; k++)
                v.text[k] = field[2 + k];
            v.params = {atoi(field[0].c_str()), atoi(field[1].c_str()), strtod(field[2].c_str(), nullptr),
                        strtod(field[3].c_str(), nullptr), strtod(field[4].c_str(), nullptr),
                        strtod(field[5].c_str(), nullptr), atoi(field[6].c_str())};
            views[atoi(field[7].c_str())] = v;
        }
    }
    return views;
}

// The same iteration as the renderer's, in doubles: what a renderer
// without the extended format would make of the view.
std::vector<pixel> render_in_doubles(const calc_params &c)
{
    static const pixel colours[13] = {0x000033, 0x000066, 0x000099, 0x0000AA, 0x0033AA, 0x0066AA, 0x0099AA,
                                      0x339900, 0x669900, 0x999900, 0x996600, 0xAA3300, 0xAA0000};
    std::vector<pixel> out((size_t)c.width * c.height);
    double dx = (c.real_end - c.real_start) / c.width, dy = (c.imaginary_end - c.imaginary_start) / c.height;
    double y = c.imaginary_start;
    for (int j = 0; j < c.height; j++, y += dy) {
        double x = c.real_start;
        for (int i = 0; i < c.width; i++, x += dx) {
            double a = 0, b = 0;
            int left = c.count;
            while (left > 0) {
                double q = 2 * a * b, p = a * a - b * b;
                if (p * p + q * q > 4)
                    break;
                left--;
                a = p + x;
                b = q + y;
            }
            out[(size_t)j * c.width + i] = left == 0 ? 0 : colours[(long)left * 12 / c.count];
        }
    }
    return out;
}

TEST(DeepZoom, FramesAreTheSteadyZoomRenderedInExtendedPrecision)
{
    const int clients = 4;
    farm f(deep, "ZOOM GEOMETRIC\n");
    ASSERT_TRUE(f.start_server());
    ASSERT_TRUE(f.run_clients(1, clients));
    std::string log = read_file(f.server_log());
    EXPECT_NE(log.find("         Frames: 24\n           Zoom: geometric\n\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Warning"), std::string::npos) << "1e-13 is within the doubles' reach";

    std::map<int, wire_view> views = compute_lines(f, clients);
    ASSERT_EQ(views.size(), (size_t)deep.frames);
    ASSERT_EQ(views.rbegin()->first, deep.frames - 1) << "one line for each of frames 0 to 23";
    // The renderer's buffer for each frame's view, on a few threads.
    std::vector<std::vector<pixel>> want(deep.frames, std::vector<pixel>((size_t)deep.width * deep.height));
    testing::internal::CaptureStdout();  // the renderer's step lines
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < clients; t++)
            threads.emplace_back([&, t] {
                for (int n = t; n < deep.frames; n += clients)
                    zorvik_calc(want[n].data(), &views.at(n).params);
            });
        for (std::thread &t : threads)
            t.join();
    }
    fflush(stdout);
    testing::internal::GetCapturedStdout();

    std::set<std::string> files;
    std::vector<pixel> last_frame;
    for (int n = 0; n < deep.frames; n++) {
        const wire_view &v = views.at(n);
        const double got[4] = {v.params.real_start, v.params.real_end, v.params.imaginary_start,
                               v.params.imaginary_end};
        double exact[4];
        for (int i = 0; i < 4; i++)
            exact[i] = steady_bound(deep.first, deep.last, deep.frames, i, n);
        double pixel_size = fmin(fabs(exact[1] - exact[0]) / deep.width, fabs(exact[3] - exact[2]) / deep.height);
        EXPECT_TRUE(n > 0 || memcmp(got, deep.first, sizeof got) == 0) << "frame 0 is the first view";
        for (int i = 0; i < 4; i++) {
            // Six decimals only where they move the bound by no more than a
            // thousandth of a pixel; otherwise the bound itself, to within
            // two units in its last place.
            double off = six_decimals(v.text[i]) ? fabs(got[i] - exact[i]) / (pixel_size / 1000)
                                                 : ulps(got[i], exact[i]) / 2;
            EXPECT_LE(off, 1.0001) << "frame " << n << ": " << v.text[i] << " for " << exact[i];
        }

        char name[64];
        snprintf(name, sizeof name, "/frames/frame%05d.gif", n);
        int w = 0, h = 0;
        std::vector<pixel> stored = decode(f.server_dir + name, &w, &h);
        EXPECT_TRUE(w == deep.width && h == deep.height && stored == want[n])
            << name << " differs from the renderer's buffer for its view";
        files.insert(read_file(f.server_dir + name));
        last_frame = stored;
    }
    EXPECT_EQ(files.size(), (size_t)deep.frames) << "no two frames alike";
    for (const std::string &text : views.at(deep.frames - 1).text)
        EXPECT_FALSE(six_decimals(text)) << "the deepest frame's bounds in full: " << text;

    // Iterated in doubles, the deepest frame comes out otherwise.
    std::vector<pixel> doubles = render_in_doubles(views.at(deep.frames - 1).params);
    int differ = 0;
    for (size_t i = 0; i < doubles.size(); i++)
        differ += doubles[i] != last_frame[i];
    EXPECT_EQ(differ, 4494);
    const struct {
        int at;
        pixel extended, in_doubles;
    } pins[] = {{27, 0x000099, 0x0000AA}, {29, 0x000099, 0x000066}, {30, 0x000033, 0x000099}, {47, 0x000066, 0x0000AA}};
    for (const auto &p : pins) {
        EXPECT_EQ(last_frame[p.at], p.extended) << "pixel " << p.at;
        EXPECT_EQ(doubles[p.at], p.in_doubles) << "pixel " << p.at;
    }
}

}  // namespace
