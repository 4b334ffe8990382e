// Videos of the stored frames, through libavcodec, libavformat and
// libswscale: H.264 in MP4 with the index at the front, so a browser plays
// it while it loads, and VP9 in WebM. Both are yuv420p, which every player
// decodes; its halved chroma is why each side of the picture must be even.
//
// The colours are converted with the BT.709 matrix at limited range, and
// the stream says so, so a player shows the colours the frames have.
// libswscale is asked for its bit-exact paths, so the pictures handed to
// the encoder do not depend on the machine's vector units.
#include "zorvik_tools.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <mutex>
#include <strings.h>

// What the libraries last said at error level: their results are bare
// codes, and the line they log is often the only place that says why.
static std::mutex said_lock;
static char said[256];

static void keep_error(void *, int level, const char *format, va_list args)
{
    if (level > AV_LOG_ERROR)
        return;
    std::lock_guard<std::mutex> hold(said_lock);
    vsnprintf(said, sizeof said, format, args);
    size_t n = strlen(said);
    while (n > 0 && (said[n - 1] == '\n' || said[n - 1] == ' '))
        said[--n] = '\0';
}

// "WHAT: the code's text", and what the library logged when it adds to it.
static int av_fault(char *err, size_t errlen, const char *what, int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(code, text, sizeof text);
    std::lock_guard<std::mutex> hold(said_lock);
    if (said[0] && strstr(said, text) == nullptr)
        snprintf(err, errlen, "%s: %s (%s)", what, text, said);
    else
        snprintf(err, errlen, "%s: %s", what, text);
    said[0] = '\0';
    return -1;
}

int video_format_of(const char *path)
{
    size_t n = strlen(path);
    if (n > 4 && strcasecmp(path + n - 4, ".mp4") == 0)
        return VIDEO_MP4;
    if (n > 5 && strcasecmp(path + n - 5, ".webm") == 0)
        return VIDEO_WEBM;
    return VIDEO_NONE;
}

// x264's CRF runs from 0 to 51 and libvpx's from 0 to 63. The defaults keep
// every frame of the demo above 37 dB of luma PSNR (41 dB on average), so
// the hard edges between the bands of colour do not ring.
int video_quality_max(int format)
{
    return format == VIDEO_MP4 ? 51 : 63;
}

int video_quality_default(int format)
{
    return format == VIDEO_MP4 ? 18 : 24;
}

static int open_encoder(video_out *v, const video_settings *s, char *err, size_t errlen)
{
    const char *name = s->format == VIDEO_MP4 ? "libx264" : "libvpx-vp9";
    const AVCodec *codec = avcodec_find_encoder_by_name(name);
    if (!codec)
        return fault_at(err, errlen, "this libavcodec has no %s encoder", name);
    v->codec = avcodec_alloc_context3(codec);
    v->packet = av_packet_alloc();
    v->frame = av_frame_alloc();
    if (!v->codec || !v->packet || !v->frame)
        return fault_at(err, errlen, "no memory for the encoder");
    AVCodecContext *c = v->codec;
    c->width = v->video_width;
    c->height = v->video_height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{s->rate_den, s->rate_num};
    c->framerate = AVRational{s->rate_num, s->rate_den};
    c->sample_aspect_ratio = AVRational{1, 1};
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    if (v->format->oformat->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "crf", s->quality, 0);
    if (s->format == VIDEO_WEBM) {
        // Constant quality needs the bit rate at 0; "good" at speed 2 is
        // libvpx's usual trade of time for size.
        c->bit_rate = 0;
        av_dict_set(&opts, "deadline", "good", 0);
        av_dict_set(&opts, "cpu-used", "2", 0);
        av_dict_set(&opts, "row-mt", "1", 0);
    }
    int r = avcodec_open2(c, codec, &opts);
    av_dict_free(&opts);
    if (r < 0) {
        char what[96];
        snprintf(what, sizeof what, "cannot start the %s encoder at %dx%d", name, c->width, c->height);
        return av_fault(err, errlen, what, r);
    }
    v->frame->format = c->pix_fmt;
    v->frame->width = c->width;
    v->frame->height = c->height;
    if ((r = av_frame_get_buffer(v->frame, 0)) < 0)
        return av_fault(err, errlen, "no picture buffer", r);
    return 0;
}

static int open_scalers(video_out *v, char *err, size_t errlen)
{
    const int flags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT | SWS_FULL_CHR_H_INP;
    if (v->frame_width != v->width || v->frame_height != v->height) {
        v->scale = sws_getContext(v->frame_width, v->frame_height, AV_PIX_FMT_0RGB32, v->width, v->height,
                                  AV_PIX_FMT_0RGB32, flags, nullptr, nullptr, nullptr);
        v->scaled.resize((size_t)v->width * v->height);
        if (!v->scale)
            return fault_at(err, errlen, "cannot scale %dx%d to %dx%d", v->frame_width, v->frame_height,
                            v->width, v->height);
    }
    v->convert = sws_getContext(v->video_width, v->video_height, AV_PIX_FMT_0RGB32, v->video_width,
                                v->video_height, AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
    if (!v->convert)
        return fault_at(err, errlen, "cannot convert colours to yuv420p");
    const int *bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(v->convert, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    return 0;
}

int video_open(video_out *v, const char *path, const video_settings *s, int frame_width,
               int frame_height, char *err, size_t errlen)
{
    *v = video_out{};
    av_log_set_callback(keep_error);
    v->frame_width = frame_width;
    v->frame_height = frame_height;
    v->width = s->width ? s->width : frame_width;
    v->height = s->height ? s->height : frame_height;
    v->video_width = v->width & ~1;
    v->video_height = v->height & ~1;
    if (v->video_width < 2 || v->video_height < 2)
        return fault_at(err, errlen, "%dx%d is too small for a video: it needs 2x2 pixels at least",
                        v->width, v->height);

    // The file is named by the caller, whatever its name looks like to
    // libavformat: the muxer is chosen here and the name is a plain file.
    std::string url = std::string("file:") + path;
    int r = avformat_alloc_output_context2(&v->format, nullptr, s->format == VIDEO_MP4 ? "mp4" : "webm",
                                           url.c_str());
    if (r < 0)
        return av_fault(err, errlen, "cannot make the container", r);
    if (open_encoder(v, s, err, errlen) < 0 || open_scalers(v, err, errlen) < 0)
        return -1;
    v->stream = avformat_new_stream(v->format, nullptr);
    if (!v->stream)
        return fault_at(err, errlen, "no memory for the stream");
    v->stream->time_base = v->codec->time_base;
    v->stream->avg_frame_rate = v->codec->framerate;
    if ((r = avcodec_parameters_from_context(v->stream->codecpar, v->codec)) < 0)
        return av_fault(err, errlen, "cannot describe the stream", r);
    if ((r = avio_open(&v->format->pb, url.c_str(), AVIO_FLAG_WRITE)) < 0)
        return av_fault(err, errlen, "cannot open", r);
    AVDictionary *opts = nullptr;
    // The index goes first once the file is complete, so a player can
    // start before the whole file has come.
    if (s->format == VIDEO_MP4)
        av_dict_set(&opts, "movflags", "+faststart", 0);
    r = avformat_write_header(v->format, &opts);
    av_dict_free(&opts);
    if (r < 0)
        return av_fault(err, errlen, "cannot write", r);
    return 0;
}

// Hands the packets the encoder has ready to the muxer.
static int drain(video_out *v, char *err, size_t errlen)
{
    for (;;) {
        int r = avcodec_receive_packet(v->codec, v->packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            return 0;
        if (r < 0)
            return av_fault(err, errlen, "the encoder failed", r);
        av_packet_rescale_ts(v->packet, v->codec->time_base, v->stream->time_base);
        v->packet->stream_index = v->stream->index;
        r = av_interleaved_write_frame(v->format, v->packet);
        if (r < 0)
            return av_fault(err, errlen, "cannot write", r);
        if (v->format->pb->error < 0)
            return av_fault(err, errlen, "cannot write", v->format->pb->error);
    }
}

int video_put(video_out *v, const uint32_t *rgb, char *err, size_t errlen)
{
    const uint8_t *src = (const uint8_t *)rgb;
    int stride = 4 * v->frame_width;
    if (v->scale) {
        uint8_t *dst = (uint8_t *)v->scaled.data();
        int dst_stride = 4 * v->width;
        sws_scale(v->scale, &src, &stride, 0, v->frame_height, &dst, &dst_stride);
        src = dst;
        stride = dst_stride;
    }
    int r = av_frame_make_writable(v->frame);
    if (r < 0)
        return av_fault(err, errlen, "no picture buffer", r);
    // Only the even part of the rows is read: an odd last column or row
    // is left out.
    sws_scale(v->convert, &src, &stride, 0, v->video_height, v->frame->data, v->frame->linesize);
    v->frame->pts = v->frames;
    if ((r = avcodec_send_frame(v->codec, v->frame)) < 0)
        return av_fault(err, errlen, "the encoder failed", r);
    v->frames++;
    return drain(v, err, errlen);
}

int video_finish(video_out *v, char *err, size_t errlen)
{
    int r = avcodec_send_frame(v->codec, nullptr);
    if (r < 0)
        return av_fault(err, errlen, "the encoder failed", r);
    if (drain(v, err, errlen) < 0)
        return -1;
    if ((r = av_write_trailer(v->format)) < 0)
        return av_fault(err, errlen, "cannot write", r);
    if (v->format->pb->error < 0)
        return av_fault(err, errlen, "cannot write", v->format->pb->error);
    if ((r = avio_closep(&v->format->pb)) < 0)
        return av_fault(err, errlen, "cannot write", r);
    return 0;
}

// The sizes and the count stay for the caller to report.
void video_close(video_out *v)
{
    if (v->format && v->format->pb)
        avio_closep(&v->format->pb);
    avformat_free_context(v->format);
    v->format = nullptr;
    avcodec_free_context(&v->codec);
    av_frame_free(&v->frame);
    av_packet_free(&v->packet);
    sws_freeContext(v->scale);
    sws_freeContext(v->convert);
    v->scale = v->convert = nullptr;
    v->scaled.clear();
}

long video_of_frames(const char *dir, const std::string &ledger, const char *path, const video_settings *s,
                     char *err, size_t errlen)
{
    animation a;
    animation_start(&a, dir, nullptr, ANIMATION_DELAY);
    video_out v = {};
    std::vector<uint32_t> rgb;
    int r = 0;
    for (size_t n = 0; n < ledger.size() && r == 0; n++) {
        if (animation_image(&a, (long)n, (unsigned char)ledger[n], &rgb) != FRAME_WRITTEN)
            continue;
        if (a.written == 1)
            r = video_open(&v, path, s, a.width, a.height, err, errlen);
        if (r == 0)
            r = video_put(&v, rgb.data(), err, errlen);
    }
    if (r == 0 && a.written > 0)
        r = video_finish(&v, err, errlen);
    video_close(&v);
    return r < 0 ? -1 : a.written;
}
