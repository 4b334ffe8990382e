// The deep renderer: a frame of a deep plan, given as offsets from one
// reference point, by perturbation from that point's orbit. A pure function
// of the frame's work (its record's named fields), so a frame's bytes are
// the same from every client, path and thread count.
#pragma once

#include "colouring.h"
#include "deep_kernel.h"
#include "frame_work.h"

#include <memory>
#include <string>

// The reference orbit of a plan's point with its tables, computed in MPFR
// at `precision` bits for `orbit_length` passes. The last one asked for is
// kept, so the frames of one plan share it. nullptr, with the reason, for a
// centre that is no decimal number.
std::shared_ptr<const deep_reference> deep_reference_for(const std::string &centre_real,
                                                         const std::string &centre_imaginary, long precision,
                                                         long orbit_length, std::string *reason);

// The pixel offsets of a frame, scaled into the range of double.
void deep_grid_for(const frame_work *w, deep_grid *grid);

// Renders a named frame into buffer (width x height colours, as its colour
// settings say) and, unless nullptr, every sample's remaining count into
// counts (samples x width by samples x height, row by row). 0, or -1 with
// the reason (a centre that is no number).
int deep_render(pixel *buffer, int *counts, const frame_work *w, int threads, deep_isa isa, std::string *reason);
