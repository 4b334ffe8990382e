// The server's reading of an upload: the announced size, then the bytes,
// walked block by block as they arrive, then decoded. The walk's verdict
// must not depend on how the bytes are split between receives, and an
// upload taken as a whole frame must be one that giflib walks from its
// header to its trailer, with the plan's screen and the trailer as the
// last byte.
#include "fuzz_check.h"
#include "giflib_read.h"
#include "zorvik_server.h"

// giflib's own walk over the records, passing over the image data without
// decoding it: 1 when it reaches the trailer after at least one image with
// every byte used, the screen being width x height.
static int giflib_walks(const uint8_t *p, size_t n, int width, int height)
{
    giflib_source src = {p, n};
    int err;
    GifFileType *gif = DGifOpen(&src, giflib_input, &err);
    if (!gif)
        return 0;
    int ok = gif->SWidth == width && gif->SHeight == height;
    int images = 0;
    GifRecordType type;
    while (ok) {
        if (DGifGetRecordType(gif, &type) != GIF_OK) {
            ok = 0;
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            int size;
            GifByteType *block;
            ok = DGifGetImageDesc(gif) == GIF_OK && DGifGetCode(gif, &size, &block) == GIF_OK;
            while (ok && block)
                ok = DGifGetCodeNext(gif, &block) == GIF_OK;
            images++;
        } else if (type == EXTENSION_RECORD_TYPE) {
            int code;
            GifByteType *block;
            ok = DGifGetExtension(gif, &code, &block) == GIF_OK;
            while (ok && block)
                ok = DGifGetExtensionNext(gif, &block) == GIF_OK;
        } else if (type == TERMINATE_RECORD_TYPE) {
            break;
        } else {
            ok = 0;
        }
    }
    DGifCloseFile(gif, &err);
    return ok && images > 0 && src.left == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The plan's screen, the piece sizes, then the announced size and the bytes.
    if (size < 9 || size > 65536)
        return 0;
    const int width = data[0] | data[1] << 8, height = data[2] | data[3] << 8;
    uint32_t seed = data[4] | 1u;
    long announced = upload_size(data + 5, 0x7FFFFFFF);
    const uint32_t word = (uint32_t)data[5] << 24 | (uint32_t)data[6] << 16 |
                          (uint32_t)data[7] << 8 | data[8];
    FUZZ_CHECK(announced == (word >= 1 && word <= 0x7FFFFFFFu ? (long)word : -1));
    if (announced < 0)
        return 0;
    // The announced bytes are the upload, as far as the input has them.
    const uint8_t *bytes = data + 9;
    const size_t n = (size_t)announced < size - 9 ? (size_t)announced : size - 9;

    const int whole = whole_frame(FRAME_GIF, bytes, n, width, height);
    FUZZ_CHECK(whole == 0 || whole == 1);
    gif_check c;
    gif_check_start(&c, width, height);
    for (size_t at = 0; at < n;) {
        seed = seed * 1103515245u + 12345u;
        size_t take = 1 + (seed >> 8) % 1024;
        if (take > n - at)
            take = n - at;
        gif_check_feed(&c, bytes + at, take);
        at += take;
    }
    gif_check once;
    gif_check_start(&once, width, height);
    gif_check_feed(&once, bytes, n);
    FUZZ_CHECK(gif_check_whole(&c) == gif_check_whole(&once));
    // The decoding only ever refuses more.
    FUZZ_CHECK(!whole || gif_check_whole(&c));
    if (whole)
        FUZZ_CHECK(giflib_walks(bytes, n, width, height));
    return 0;
}
