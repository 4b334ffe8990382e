// Comparing pictures, and reading videos back with Debian's ffmpeg, the
// independent decoder: for the video tests and the benchmark of frames
// made between rendered ones. Pictures are 0x00RRGGBB colours, row by row.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct picture {
    int width;
    int height;
    std::vector<uint32_t> rgb;
};

// BT.709 luma of each pixel, 0 to 255.
inline std::vector<double> luma_of(const picture &p)
{
    std::vector<double> y(p.rgb.size());
    for (size_t i = 0; i < y.size(); i++) {
        uint32_t c = p.rgb[i];
        y[i] = 0.2126 * (c >> 16 & 255) + 0.7152 * (c >> 8 & 255) + 0.0722 * (c & 255);
    }
    return y;
}

inline double psnr_of(double squared_error, size_t n)
{
    double mse = squared_error / (double)n;
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Luma PSNR in dB of two pictures of one size (99 when they are equal).
inline double luma_psnr(const picture &a, const picture &b)
{
    std::vector<double> ya = luma_of(a), yb = luma_of(b);
    double sum = 0;
    for (size_t i = 0; i < ya.size(); i++)
        sum += (ya[i] - yb[i]) * (ya[i] - yb[i]);
    return psnr_of(sum, ya.size());
}

// PSNR of one colour channel (shift 16 red, 8 green, 0 blue).
inline double channel_psnr(const picture &a, const picture &b, int shift)
{
    double sum = 0;
    for (size_t i = 0; i < a.rgb.size(); i++) {
        double d = (double)(a.rgb[i] >> shift & 255) - (double)(b.rgb[i] >> shift & 255);
        sum += d * d;
    }
    return psnr_of(sum, a.rgb.size());
}

// The mean structural similarity of the lumas over 8x8 windows 4 pixels
// apart, with the usual constants: 1 for equal pictures.
inline double luma_ssim(const picture &a, const picture &b)
{
    std::vector<double> ya = luma_of(a), yb = luma_of(b);
    const double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
    double total = 0;
    long windows = 0;
    for (int y0 = 0; y0 + 8 <= a.height; y0 += 4)
        for (int x0 = 0; x0 + 8 <= a.width; x0 += 4) {
            double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
            for (int y = y0; y < y0 + 8; y++)
                for (int x = x0; x < x0 + 8; x++) {
                    double p = ya[(size_t)y * a.width + x], q = yb[(size_t)y * a.width + x];
                    sa += p, sb += q, saa += p * p, sbb += q * q, sab += p * q;
                }
            double n = 64, ma = sa / n, mb = sb / n;
            double va = saa / n - ma * ma, vb = sbb / n - mb * mb, cov = sab / n - ma * mb;
            total += (2 * ma * mb + c1) * (2 * cov + c2) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            windows++;
        }
    return windows ? total / windows : 1;
}

// Every frame of a video as ffmpeg decodes it, converted to RGB by the
// colour matrix the stream names; empty when ffmpeg fails.
inline std::vector<picture> ffmpeg_frames(const std::string &video, int width, int height)
{
    std::vector<picture> frames;
    std::string cmd = "ffmpeg -v error -i '" + video +
                      "' -vf scale=in_color_matrix=auto:in_range=auto -f rawvideo -pix_fmt rgb24 -";
    FILE *in = popen(cmd.c_str(), "r");
    if (!in)
        return frames;
    std::vector<unsigned char> buf((size_t)width * height * 3);
    while (fread(buf.data(), 1, buf.size(), in) == buf.size()) {
        picture p{width, height, std::vector<uint32_t>((size_t)width * height)};
        for (size_t i = 0; i < p.rgb.size(); i++)
            p.rgb[i] = (uint32_t)buf[3 * i] << 16 | (uint32_t)buf[3 * i + 1] << 8 | buf[3 * i + 2];
        frames.push_back(p);
    }
    if (pclose(in) != 0)
        frames.clear();
    return frames;
}

// ffprobe's account of the first video stream: "key=value" lines of the
// given entries (codec_name,pix_fmt,...), with its frames counted.
inline std::string ffprobe_stream(const std::string &video, const std::string &entries)
{
    std::string cmd = "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=" + entries +
                      " -of default=noprint_wrappers=1 '" + video + "'";
    std::string out;
    FILE *in = popen(cmd.c_str(), "r");
    if (!in)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        out.append(buf, n);
    return pclose(in) == 0 ? out : "";
}
