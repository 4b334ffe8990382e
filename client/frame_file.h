// One frame's work rendered and written as the client uploads it, for the
// client and for zorvik_render, so the two make the same bytes.
#pragma once

#include "colouring.h"
#include "deep_kernel.h"
#include "frame_work.h"

#include <cstdio>
#include <string>
#include <vector>

// Renders `w` with `threads` threads (a deep frame on the vector path
// `isa`) into `pixels`, and every sample's remaining count into `counts`
// unless nullptr. 0, or -1 with the reason.
int render_work(const frame_work *w, int threads, deep_isa isa, std::vector<pixel> *pixels,
                std::vector<int> *counts, std::string *reason);
// The scratch file a frame passes through on its way to the server, in
// the working directory: "image.gif", or "image.png" for a PNG frame.
const char *scratch_name(const frame_work *w);
// Writes the frame's pixels in the format its settings name. 0, or -1 with
// the reason (write errors show in the stream).
int write_frame_file(FILE *out, const frame_work *w, const pixel *pixels, std::string *reason);
