// The PNG encoder for full-colour frames (png_write.cpp).
#pragma once

#include "colouring.h"

#include <cstdio>
#include <string>

// Writes width x height colours 0x00RRGGBB, row 0 first, as an 8-bit RGB
// PNG. 0, or -1 with the reason filled.
int png_write_frame(FILE *out, const pixel *buffer, int width, int height, std::string *reason);
