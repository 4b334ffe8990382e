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
// the same operations two pixels at a time; the loop here renders them on
// other machines and rows of a single column. Rows are handed out to as
// many threads as asked for; each row's pixels depend only on its own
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
    long double next_y; // its imaginary coordinate
};

// One row's pixels at y: the remaining counts first, from the two-lane
// kernel where there is one, then each count turned into its colour in
// place (and kept in counts where asked).
static void render_row(pixel *row, int *counts, const row_queue *queue, long double y)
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
    if (queue->xs) {
        x87_row(row, queue->xs, y, width, count);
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
// machine, a single column, no passes, or no memory for them).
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

static void *render_rows(void *arg)
{
    row_queue *queue = (row_queue *)arg;
    const calc_params *params = queue->params;
    long double y;
    for (int j; (j = take_row(queue, &y)) < params->height;)
        render_row(queue->buffer + (long)j * params->width,
                   queue->counts ? queue->counts + (long)j * params->width : nullptr, queue, y);
    return nullptr;
}

int calc_frame(pixel *buffer, const calc_params *params, int threads)
{
    return calc_frame_counts(buffer, nullptr, params, threads);
}

int calc_frame_counts(pixel *buffer, int *counts, const calc_params *params, int threads)
{
    const int width = params->width, height = params->height;
    double column_step = (double)((long double)params->real_end - (long double)params->real_start);
    column_step = (double)((long double)column_step / (long double)width);
    double row_step = (double)((long double)params->imaginary_end - (long double)params->imaginary_start);
    row_step = (double)((long double)row_step / (long double)height);
    printf("step = %f %f\n", column_step, row_step);
    if (width <= 0 || height <= 0)
        return 0;

    row_queue queue;
    pthread_mutex_init(&queue.lock, nullptr);
    queue.params = params;
    queue.buffer = buffer;
    queue.counts = counts;
    queue.column_step = column_step;
    queue.row_step = row_step;
    long double *xs = kernel_columns(params, column_step);
    queue.xs = xs;
    queue.next_row = 0;
    queue.next_y = params->imaginary_start;
    // More threads than rows would only wait for the lock.
    if (threads > height)
        threads = height;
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

int zorvik_calc(pixel *buffer, const calc_params *params)
{
    return calc_frame(buffer, params, calc_threads);
}

