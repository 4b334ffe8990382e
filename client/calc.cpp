// The escape-time renderer: one frame's calc_params into the pixel buffer.
//
// Every client must produce the same bits for the same frame, whichever
// machine renders it, because frames from many clients are joined into one
// animation. A pixel's colour depends on its exact iteration count, and near
// the boundary of the set one rounding more or less changes that count. So
// all of the arithmetic is done in long double (the x87 80-bit format on
// x86-64), in exactly the order written, with every operation rounded where
// it stands: the file is compiled with -ffp-contract=off -fno-fast-math, and
// nothing here may be rewritten into a form the compiler could reassociate,
// fuse, or evaluate in another format. Where long double is not the 80-bit
// format the platform's long double stands in, and boundary pixels may then
// differ.
//
// On x86-64 the rows go to the two-lane kernel of calc_x87.cpp, which does
// the same operations two pixels at a time, after the closed-form test of
// calc_inside.cpp and the shadow orbits of calc_shadow.cpp have taken out
// the points proved to stay black; the loop here renders them on other
// machines and rows of a single column. Rows are handed out to as many
// threads as asked for; each row's pixels depend only on its own
// coordinates, so the frame is the same for any number.
#include "zorvik_client.h"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>

int calc_threads = 1;
deep_isa calc_isa = DEEP_ISA_SCALAR;

// Brent's cycle detection: the iteration is a pure function of (a, b), so
// once a state recurs every later pass repeats one that already passed the
// escape test, and the count is bound to run out. Stopping there gives the
// same remaining count (0) as running on. Equality of long doubles is a safe
// recurrence test: NaN never equals itself, and states that differ only in
// the sign of a zero square to the same values and so behave alike.
static int remaining_count(long double x, long double y, int count)
{
    int remaining = count;
    if (count <= 0)
        return remaining;
    long double a = 0, b = 0;
    long double saved_a = 0, saved_b = 0;
    long period = 1, since_save = 0;
    for (;;) {
        long double q = (a + a) * b;
        long double p = a * a - b * b;
        if (p * p + q * q > 4)
            return remaining;
        remaining--;
        a = p + x;
        b = q + y;
        if (remaining <= 0)
            return remaining;
        if (a == saved_a && b == saved_b)
            return 0;
        if (++since_save == period) {
            saved_a = a;
            saved_b = b;
            since_save = 0;
            period += period;
        }
    }
}

// Hands out the rows of a frame in order. A row's y is the sum of the row
// steps before it, added one by one, so it is formed here, under the lock,
// where the rows come out in order whichever thread takes them.
struct row_queue {
    pthread_mutex_t lock;
    const calc_params *params;
    pixel *buffer;
    int *counts;        // each pixel's remaining count too, unless nullptr
    double column_step;
    double row_step;
    // The real coordinates of the columns, the same on every row, for the
    // kernel; nullptr where the portable loop renders the frame.
    const long double *xs;
    int next_row;       // the next row to hand out
    int end_row;        // the row after the last to hand out
    long double next_y; // its imaginary coordinate
};

// One row's pixels at y: the remaining counts first, then each count
// turned into its colour in place (and kept in counts where asked). Where
// there is a kernel, the points known to be inside get remaining 0 at
// once, and the kernel iterates the others, whose columns it takes from
// cols (room for two rows).
static void render_row(pixel *row, int *counts, const row_queue *queue, long double y, int *cols)
{
    const int width = queue->params->width, count = queue->params->count;
    if (count <= 0) {
        for (int i = 0; i < width; i++) {
            row[i] = band_colour(count, count);
            if (counts)
                counts[i] = count;
        }
        return;
    }
#if ZORVIK_X87_KERNEL
    if (cols) {
        const long double *xs = queue->xs;
        int n = split_row(row, xs, width, y, count, cols);
        if (n >= 2)
            x87_row(row, xs, cols, n, y, count);
        else if (n == 1)
            row[cols[0]] = (pixel)remaining_count(xs[cols[0]], y, count);
        for (int i = 0; i < width; i++) {
            if (counts)
                counts[i] = (int)row[i];
            row[i] = band_colour((int)row[i], count);
        }
        return;
    }
#endif
    long double x = queue->params->real_start;
    for (int i = 0; i < width; i++) {
        int remaining = remaining_count(x, y, count);
        if (counts)
            counts[i] = remaining;
        row[i] = band_colour(remaining, count);
        x += queue->column_step;
    }
}

// The kernel's column coordinates, added up as the portable loop adds them;
// nullptr where the kernel does not render the frame (no kernel on this
// machine, a single column, no passes, a coordinate the kernel can't split,
// or no memory for them).
static long double *kernel_columns(const calc_params *params, double column_step)
{
    if (!ZORVIK_X87_KERNEL || params->width < 2 || params->count <= 0)
        return nullptr;
    long double *xs = (long double *)malloc((size_t)params->width * sizeof *xs);
    if (!xs)
        return nullptr;
    long double x = params->real_start;
    for (int i = 0; i < params->width; i++) {
        xs[i] = x;
        x += column_step;
    }
#if ZORVIK_X87_KERNEL
    for (int i = 0; i < params->width; i++) {
        double high, low;
        if (!x87_split(xs[i], &high, &low)) {
            free(xs);
            return nullptr;
        }
    }
#endif
    return xs;
}

static int take_row(row_queue *queue, long double *y)
{
    pthread_mutex_lock(&queue->lock);
    int j = queue->next_row++;
    *y = queue->next_y;
    queue->next_y += queue->row_step;
    pthread_mutex_unlock(&queue->lock);
    return j;
}

// A thread's rows. Its room for the kernel's columns is its own; without
// it (no kernel for the frame, or no memory) the portable loop renders.
static void *render_rows(void *arg)
{
    row_queue *queue = (row_queue *)arg;
    const calc_params *params = queue->params;
    int *cols = queue->xs ? (int *)malloc(2 * (size_t)params->width * sizeof *cols) : nullptr;
    long double y;
    for (int j; (j = take_row(queue, &y)) < queue->end_row;)
        render_row(queue->buffer + (long)j * params->width,
                   queue->counts ? queue->counts + (long)j * params->width : nullptr, queue, y,
                   cols);
    free(cols);
    return nullptr;
}

// The column step (columns = 1) or the row step of a frame: the span in
// the extended format, rounded to a double, divided by the side, rounded
// again.
static double frame_step(const calc_params *params, int columns)
{
    long double from = columns ? params->real_start : params->imaginary_start;
    long double to = columns ? params->real_end : params->imaginary_end;
    double step = (double)(to - from);
    return (double)((long double)step / (long double)(columns ? params->width : params->height));
}

// Rows first to first + rows - 1 of the frame, on up to threads threads.
static int render_frame_rows(pixel *buffer, int *counts, const calc_params *params, int first,
                             int rows, int threads)
{
    const int width = params->width, height = params->height;
    if (first < 0)
        first = 0;
    if (rows > height - first)
        rows = height - first;
    if (width <= 0 || rows <= 0)
        return 0;

    row_queue queue;
    pthread_mutex_init(&queue.lock, nullptr);
    queue.params = params;
    queue.buffer = buffer;
    queue.counts = counts;
    queue.column_step = frame_step(params, 1);
    queue.row_step = frame_step(params, 0);
    long double *xs = kernel_columns(params, queue.column_step);
    queue.xs = xs;
    queue.next_row = first;
    queue.end_row = first + rows;
    queue.next_y = params->imaginary_start;
    for (int j = 0; j < first; j++)
        queue.next_y += queue.row_step;
    // More threads than rows would only wait for the lock.
    if (threads > rows)
        threads = rows;
    if (threads > CALC_THREADS_MAX)
        threads = CALC_THREADS_MAX;
    // A helper that can't be started leaves its rows to the others; the
    // calling thread renders until none is left, so the frame is whole.
    pthread_t helpers[CALC_THREADS_MAX];
    int started = 0;
    for (int t = 1; t < threads; t++)
        if (pthread_create(&helpers[started], nullptr, render_rows, &queue) == 0)
            started++;
    render_rows(&queue);
    for (int t = 0; t < started; t++)
        pthread_join(helpers[t], nullptr);
    pthread_mutex_destroy(&queue.lock);
    free(xs);
    return 0;
}

int calc_frame(pixel *buffer, const calc_params *params, int threads)
{
    return calc_frame_counts(buffer, nullptr, params, threads);
}

int calc_frame_counts(pixel *buffer, int *counts, const calc_params *params, int threads)
{
    printf("step = %f %f\n", frame_step(params, 1), frame_step(params, 0));
    return render_frame_rows(buffer, counts, params, 0, params->height, threads);
}

int calc_rows(pixel *buffer, const calc_params *params, int first, int rows, int threads)
{
    return render_frame_rows(buffer, nullptr, params, first, rows, threads);
}

int zorvik_calc(pixel *buffer, const calc_params *params)
{
    return calc_frame(buffer, params, calc_threads);
}

