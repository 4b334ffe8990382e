// The render client: records, globals and routines shared by its files.
// The client is one thread with blocking sockets.
#pragma once

#include <cstdint>
#include <cstdio>

// One frame's parameters, in the order of a compute line. Filled by
// parse_params, read by zorvik_calc.
struct calc_params {
    int width;
    int height;
    double real_start;
    double real_end;
    double imaginary_start;
    double imaginary_end;
    int count;
};

// The pixel buffer holds width x height colours 0x00RRGGBB, row 0 (at
// imaginary_start) first and topmost.
typedef uint32_t pixel;

// Reply reader state, one connection per process (client.cpp).
extern char myString[513];
extern int lptr;   // bytes the last receive put into myString
extern int lr;     // next byte of myString to examine
extern int ptr;    // characters of the current line assembled so far

// client.cpp: the work loop.
int client_main(int argc, char **argv);
int read_buffer(int sock, char *buf);
int send_request(int sock, const char *text);
int parse_params(char *text, calc_params *params);

// calc.cpp: the escape-time renderer.
int zorvik_calc(pixel *buffer, const calc_params *params);

// lzw_compress.cpp: the GIF encoder.
int lzw_compress(FILE *out, const pixel *buffer, int width, int height);
int compute_palette(long npixels, const pixel *buffer, pixel *palette, int *n);

// fileio.cpp: byte writers.
int write_word(FILE *out, int value);
int write_chars(FILE *out, const char *text);
