// The two-lane x87 kernel: one row of remaining counts, two pixels at once.
//
// Why: one orbit is a chain of dependent operations. Each pass is 18 cycles
// of fadd/fmul latency (a+a, then *b, then +y on the way to the next b)
// while its ten operations need only about half of that in issue slots, so
// the plain loop leaves the floating-point unit idle most of the time. Two
// independent orbits interleaved fill those slots. The compiler cannot do
// this for us: with two long-double lanes in C++ its register allocation
// spills to memory on every pass, and three or more lanes need more than
// the eight x87 registers.
//
// Register plan (x87 stack, top first), held for the whole row:
//
//     st0 a0   st1 b0   lane 0's iterate z = a + ib
//     st2 a1   st3 b1   lane 1's iterate
//     st4 y    the row's imaginary coordinate, shared by both lanes
//     st5 4    the escape bound
//     st6, st7 free: the two temporaries a pass needs
//
// Each lane's real coordinate x, its saved state for the cycle check and
// the next pixel's coordinate live in memory (struct lanes below); x87 has
// no 80-bit memory operand for arithmetic, so x is loaded with fldt and
// added from the register. The integer side keeps each lane's remaining
// count, its countdown to the next save, its column, and the next column.
//
// Why every pixel equals the plain loop's:
//   - Each lane's pass issues exactly the plain loop's operations on the
//     same 80-bit values: t = a + a (exact), q = t * b, a * a, b * b,
//     p = (a * a) - (b * b), p * p, q * q, their sum, the test against 4,
//     then a = p + x and b = q + y. Each is one x87 instruction rounding to
//     the 64-bit significand under the same control word as the compiled
//     C++ (extended precision, round to nearest). Register copies (fld
//     st(i), fxch, fstp st(i)) move values without rounding them.
//   - Only commutative operations swap operand order: p*p + q*q is added as
//     q*q + p*p, q + y as y + q and p + x as x + p, which IEEE addition
//     gives bit for bit the same (a sum of two zeros of opposite sign is +0
//     either way). The subtraction keeps its order (fsubr with a*a as the
//     minuend).
//   - The new b is formed before the escape test and the new a after it;
//     an escaping pixel discards both, so the order changes nothing.
//   - The test is fucomip then ja: "above" is false for an unordered
//     result, as p*p + q*q > 4 is false for a NaN in C++.
//   - The remaining count drops after the test and a lane stops when it
//     reaches 0, as in the plain loop (count >= 1 here).
//   - Cycle check: the same schedule as the portable loop (compare with the
//     saved state, save after 1, 2, 4, 8, ... passes). Equal needs ZF set
//     and PF clear, so NaN never matches. A state that recurs means every
//     later pass repeats one that already passed the test, so the count
//     would run out: stopping with remaining 0 gives the same black.
//   - Coordinates: x of column i is the previous column's x plus the
//     column step (a double, added with faddl, which converts it exactly),
//     the same accumulation the plain loop does; y comes from the caller.
//   - A refilled lane starts from a = b = +0 with its saved state +0, as a
//     new pixel does in the plain loop.
//
// When the row has no pixel left for a lane that finishes, the other lane
// runs on alone in a loop of its own until its pixel ends.
#include "zorvik_client.h"

#if ZORVIK_X87_KERNEL

#include <cstddef>

namespace {

// The kernel's memory, addressed by offset from one register.
struct lanes {
    long double x[2];        // each lane's real coordinate
    long double saved_a[2];  // each lane's saved state for the cycle check
    long double saved_b[2];
    long double next_x;      // real coordinate of the next column
    long double y;
    long double four;
    double column_step;
    long period[2];          // passes between saves, doubling
    int count;
};

}   // namespace

// One lane's pass. The lane's a and b sit at st(A) and st(B); A1/B1 are
// those slots with one value pushed, A2/B2 with two. Ends at DONE with the
// lane's remaining count in REM when the pixel is finished; otherwise falls
// through with the lane's new state in its slots.
#define LANE_PASS(K, A, B, A1, B1, A2, B2, REM, LEFT, DONE)                   \
    "fld %%st(" #A ")\n\t"            /* a                          */        \
    "fadd %%st(0), %%st\n\t"          /* a + a, exact               */        \
    "fmul %%st(" #B1 "), %%st\n\t"    /* q = (a + a) * b            */        \
    "fld %%st(" #A1 ")\n\t"           /* a                          */        \
    "fmul %%st(0), %%st\n\t"          /* a * a                      */        \
    "fxch %%st(" #B2 ")\n\t"          /* b up, a * a to b's slot    */        \
    "fmul %%st(0), %%st\n\t"          /* b * b                      */        \
    "fsubr %%st(" #B2 "), %%st\n\t"   /* p = a * a - b * b          */        \
    "fxch %%st(" #A2 ")\n\t"          /* p to a's slot              */        \
    "fstp %%st(0)\n\t"                /* drop the old a             */        \
    "fld %%st(5)\n\t"                 /* y                          */        \
    "fadd %%st(1), %%st\n\t"          /* new b = q + y              */        \
    "fxch %%st(" #B2 ")\n\t"          /* new b to b's slot          */        \
    "fstp %%st(0)\n\t"                /* drop a * a                 */        \
    "fmul %%st(0), %%st\n\t"          /* q * q                      */        \
    "fld %%st(" #A1 ")\n\t"           /* p                          */        \
    "fmul %%st(0), %%st\n\t"          /* p * p                      */        \
    "faddp %%st, %%st(1)\n\t"         /* p * p + q * q              */        \
    "fucomip %%st(6), %%st\n\t"       /* against 4                  */        \
    "ja " DONE "\n\t"                                                         \
    "fldt %c[ox]+16*" #K "(%[ctx])\n\t"                                       \
    "faddp %%st, %%st(" #A1 ")\n\t"   /* new a = p + x              */        \
    "dec %[" REM "]\n\t"                                                      \
    "jz " DONE "\n\t"                                                         \
    "fldt %c[osa]+16*" #K "(%[ctx])\n\t"                                      \
    "fucomip %%st(" #A1 "), %%st\n\t"                                         \
    "jne 1f\n\t"                                                              \
    "jp 1f\n\t"                                                               \
    "fldt %c[osb]+16*" #K "(%[ctx])\n\t"                                      \
    "fucomip %%st(" #B1 "), %%st\n\t"                                         \
    "jne 1f\n\t"                                                              \
    "jp 1f\n\t"                                                               \
    "xor %[" REM "], %[" REM "]\n\t"  /* a cycle: the count runs out */       \
    "jmp " DONE "\n"                                                          \
    "1:\n\t"                                                                  \
    "dec %[" LEFT "]\n\t"                                                     \
    "jnz 2f\n\t"                                                              \
    "fld %%st(" #A ")\n\t"                                                    \
    "fstpt %c[osa]+16*" #K "(%[ctx])\n\t"                                     \
    "fld %%st(" #B ")\n\t"                                                    \
    "fstpt %c[osb]+16*" #K "(%[ctx])\n\t"                                     \
    "shlq %c[oper]+8*" #K "(%[ctx])\n\t"                                      \
    "mov %c[oper]+8*" #K "(%[ctx]), %[" LEFT "]\n"                            \
    "2:\n\t"

// Stores the finished pixel of lane K and starts the next column in it:
// a = b = +0, its x the next column's, its saved state +0.
#define STORE(REM, COL) "movl %[" REM "], (%[out],%[" COL "],4)\n\t"

#define REFILL(K, A1, B1, REM, LEFT, COL)                                     \
    "mov %[next], %[" COL "]\n\t"                                             \
    "inc %[next]\n\t"                                                         \
    "fldt %c[onx](%[ctx])\n\t"                                                \
    "fld %%st(0)\n\t"                                                         \
    "fstpt %c[ox]+16*" #K "(%[ctx])\n\t"                                      \
    "faddl %c[ocs](%[ctx])\n\t"                                               \
    "fstpt %c[onx](%[ctx])\n\t"                                               \
    "fldz\n\t"                                                                \
    "fstp %%st(" #A1 ")\n\t"                                                  \
    "fldz\n\t"                                                                \
    "fstp %%st(" #B1 ")\n\t"                                                  \
    "fldz\n\t"                                                                \
    "fld %%st(0)\n\t"                                                         \
    "fstpt %c[osa]+16*" #K "(%[ctx])\n\t"                                     \
    "fstpt %c[osb]+16*" #K "(%[ctx])\n\t"                                     \
    "movq $1, %c[oper]+8*" #K "(%[ctx])\n\t"                                  \
    "mov $1, %[" LEFT "]\n\t"                                                 \
    "movl %c[ocount](%[ctx]), %[" REM "]\n\t"

#define LANE0(DONE) LANE_PASS(0, 0, 1, 1, 2, 2, 3, "rem0", "left0", DONE)
#define LANE1(DONE) LANE_PASS(1, 2, 3, 3, 4, 4, 5, "rem1", "left1", DONE)

void x87_row(pixel *counts, long double real_start, double column_step,
             long double y, int width, int count)
{
    lanes l;
    l.x[0] = real_start;
    l.x[1] = l.x[0] + column_step;
    l.next_x = l.x[1] + column_step;
    l.saved_a[0] = l.saved_a[1] = 0;
    l.saved_b[0] = l.saved_b[1] = 0;
    l.y = y;
    l.four = 4;
    l.column_step = column_step;
    l.period[0] = l.period[1] = 1;
    l.count = count;

    int rem0 = count, rem1 = count;
    long left0 = 1, left1 = 1;
    long col0 = 0, col1 = 1, next = 2;
    lanes *ctx = &l;

    __asm__ volatile(
        "fldt %c[ofour](%[ctx])\n\t"
        "fldt %c[oy](%[ctx])\n\t"
        "fldz\n\t"
        "fldz\n\t"
        "fldz\n\t"
        "fldz\n"
        "zk_both%=:\n\t"
        LANE0("zk_done0%=")
        "zk_lane1%=:\n\t"
        LANE1("zk_done1%=")
        "jmp zk_both%=\n"

        "zk_done0%=:\n\t"
        STORE("rem0", "col0")
        "cmp %[width], %[next]\n\t"
        "jge zk_solo1%=\n\t"
        REFILL(0, 1, 2, "rem0", "left0", "col0")
        "jmp zk_lane1%=\n"

        "zk_done1%=:\n\t"
        STORE("rem1", "col1")
        "cmp %[width], %[next]\n\t"
        "jge zk_solo0%=\n\t"
        REFILL(1, 3, 4, "rem1", "left1", "col1")
        "jmp zk_both%=\n"

        "zk_solo0%=:\n\t"
        LANE0("zk_end0%=")
        "jmp zk_solo0%=\n"
        "zk_end0%=:\n\t"
        STORE("rem0", "col0")
        "jmp zk_exit%=\n"

        "zk_solo1%=:\n\t"
        LANE1("zk_end1%=")
        "jmp zk_solo1%=\n"
        "zk_end1%=:\n\t"
        STORE("rem1", "col1")

        "zk_exit%=:\n\t"
        "fstp %%st(0)\n\t"
        "fstp %%st(0)\n\t"
        "fstp %%st(0)\n\t"
        "fstp %%st(0)\n\t"
        "fstp %%st(0)\n\t"
        "fstp %%st(0)\n\t"
        : [rem0] "+r"(rem0), [rem1] "+r"(rem1), [left0] "+r"(left0),
          [left1] "+r"(left1), [col0] "+r"(col0), [col1] "+r"(col1),
          [next] "+r"(next)
        : [width] "r"((long)width), [out] "r"(counts), [ctx] "r"(ctx),
          [ox] "i"(offsetof(lanes, x)), [osa] "i"(offsetof(lanes, saved_a)),
          [osb] "i"(offsetof(lanes, saved_b)), [onx] "i"(offsetof(lanes, next_x)),
          [oy] "i"(offsetof(lanes, y)), [ofour] "i"(offsetof(lanes, four)),
          [ocs] "i"(offsetof(lanes, column_step)), [oper] "i"(offsetof(lanes, period)),
          [ocount] "i"(offsetof(lanes, count))
        : "cc", "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)",
          "st(6)", "st(7)");
}

#endif
