// The two-lane x87 kernel: one row of remaining counts, two pixels at once.
//
// Why: one orbit is a chain of dependent operations. Each pass waits about
// 20 cycles on fadd/fmul latency (a copy of a, a + a, then * b, then + y on
// the way to the next b) while its ten operations need only about half of
// that in issue slots, so the plain loop leaves the floating-point unit
// idle most of the time. Two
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
// The row's real coordinates (one array for the whole frame, filled by the
// caller) and each lane's saved state for the cycle check live in memory;
// x87 has no 80-bit memory operand for arithmetic, so x is loaded with fldt
// and added from the register. The integer side keeps each lane's
// remaining count, its passes since the last save, its column, and the
// next column.
//
// A pass of one lane, with its slots named by what they hold:
//
//     copy a; add a to it (a + a); multiply by b: q        one copy of a
//     swap a up, q into a's slot; square a in place        no copy
//     swap b up, a*a into b's slot; square b in place
//     p = (a*a in b's slot) - b*b                          fsubr
//     copy y; add q: the new b; swap it into b's slot
//     load x; add p: the new a; swap it into a's slot
//     square q and p in place, add them, compare with 4, pop
//
// Only one value per pass is copied, so only one move sits on the chains
// that carry a pass into the next (fxch costs nothing there); a second copy
// for a * a ran about 15 % slower.
//
// Why every pixel equals the plain loop's:
//   - Each lane's pass issues exactly the plain loop's operations on the
//     same 80-bit values: t = a + a (exact), q = t * b, a * a, b * b,
//     p = (a * a) - (b * b), p * p, q * q, their sum, the test against 4,
//     a = p + x and b = q + y. Each is one x87 instruction rounding to the
//     64-bit significand under the same control word as the compiled C++
//     (extended precision, round to nearest). Register copies and swaps
//     (fld st(i), fxch, fstp st(0)) move values without rounding them.
//   - Only commutative operations swap operand order: p*p + q*q is added as
//     q*q + p*p, q + y as y + q and p + x as x + p, which IEEE addition
//     gives bit for bit the same (a sum of two zeros of opposite sign is +0
//     either way). The subtraction keeps its order (fsubr with a*a as the
//     minuend).
//   - The new a and b are formed before the escape test; an escaping pixel
//     discards both, so the order changes nothing.
//   - The test is fucomip then ja: "above" is false for an unordered
//     result, as p*p + q*q > 4 is false for a NaN in C++.
//   - The remaining count drops after the test and a lane stops when it
//     reaches 0, as in the plain loop (count >= 1 here).
//   - Cycle check: the state is saved after 1, 3, 7, 15, ... passes (the
//     gap doubling) and compared with the saved one on every second pass.
//     Equal needs ZF set and PF clear, so NaN never matches. The iteration
//     is a pure function of z for a fixed c, so a state that recurs means
//     every later pass repeats one that already passed the test, and the
//     count would run out: stopping with remaining 0 gives the same black.
//     Any schedule of compares keeps this exact; comparing on every pass
//     cost 15 % of the kernel's time, and every second pass still finds
//     cycles of any length (at an even distance from the save).
//   - Coordinates: both come from the caller, which forms them as the plain
//     loop does, by adding the steps one after another.
//   - A refilled lane starts from a = b = +0, as a new pixel does in the
//     plain loop. The saved state it inherits is never compared: the first
//     save, after pass 1, comes before the first compare, after pass 3.
//
// When the row has no pixel left for a lane that finishes, the other lane
// runs on alone in a loop of its own until its pixel ends.
#include "zorvik_client.h"

#if ZORVIK_X87_KERNEL

#include <cstddef>

namespace {

// The kernel's memory besides the row's coordinates, addressed by offset
// from one register.
struct lanes {
    long double saved_a[2];  // each lane's saved state for the cycle check
    long double saved_b[2];
    long double y;
    long double four;
    long period[2];          // passes from one save to the next, doubling
    int count;
};

}   // namespace

// One lane's pass. The lane's a and b sit at st(A) and st(B); A1/B1 are
// those slots with one value pushed, A2/B2 with two. Ends at DONE with the
// lane's remaining count in REM when the pixel is finished; otherwise falls
// through with the lane's new state in its slots.
#define LANE_PASS(K, A, B, A1, B1, A2, B2, REM, SINCE, COL, DONE)             \
    "fld %%st(" #A ")\n\t"            /* a                            */      \
    "fadd %%st(" #A1 "), %%st\n\t"    /* a + a, exact                 */      \
    "fmul %%st(" #B1 "), %%st\n\t"    /* q = (a + a) * b              */      \
    "fxch %%st(" #A1 ")\n\t"          /* a up, q to a's slot          */      \
    "fmul %%st(0), %%st\n\t"          /* a * a                        */      \
    "fxch %%st(" #B1 ")\n\t"          /* b up, a * a to b's slot      */      \
    "fmul %%st(0), %%st\n\t"          /* b * b                        */      \
    "fsubr %%st(" #B1 "), %%st\n\t"   /* p = a * a - b * b            */      \
    "fld %%st(5)\n\t"                 /* y                            */      \
    "fadd %%st(" #A2 "), %%st\n\t"    /* new b = q + y                */      \
    "fxch %%st(" #B2 ")\n\t"          /* new b to b's slot            */      \
    "fstp %%st(0)\n\t"                /* drop a * a                   */      \
    "fldt (%[xs],%[" COL "],8)\n\t"    /* x                            */     \
    "fadd %%st(1), %%st\n\t"          /* new a = p + x                */      \
    "fxch %%st(" #A2 ")\n\t"          /* q up, new a to a's slot      */      \
    "fmul %%st(0), %%st\n\t"          /* q * q                        */      \
    "fxch %%st(1)\n\t"                /* p up                         */      \
    "fmul %%st(0), %%st\n\t"          /* p * p                        */      \
    "faddp %%st, %%st(1)\n\t"         /* p * p + q * q                */      \
    "fucomip %%st(6), %%st\n\t"       /* against 4                    */      \
    "ja " DONE "\n\t"                                                         \
    "dec %[" REM "]\n\t"               /* the pass is counted          */     \
    "jz " DONE "\n\t"                 /* the count has run out        */      \
    "inc %[" SINCE "]\n\t"                                                    \
    "test $1, %[" SINCE "]\n\t"                                               \
    "jnz 1f\n\t"                      /* compare on even passes only  */      \
    "fldt %c[osa]+16*" #K "(%[ctx])\n\t"                                      \
    "fucomip %%st(" #A1 "), %%st\n\t"                                         \
    "jne 1f\n\t"                                                              \
    "jp 1f\n\t"                                                               \
    "fldt %c[osb]+16*" #K "(%[ctx])\n\t"                                      \
    "fucomip %%st(" #B1 "), %%st\n\t"                                         \
    "jne 1f\n\t"                                                              \
    "jp 1f\n\t"                                                               \
    "xor %[" REM "], %[" REM "]\n\t"  /* a cycle: it runs out         */      \
    "jmp " DONE "\n"                                                          \
    "1:\n\t"                                                                  \
    "cmp %c[oper]+8*" #K "(%[ctx]), %[" SINCE "]\n\t"                         \
    "jne 2f\n\t"                      /* not yet time to save         */      \
    "fld %%st(" #A ")\n\t"                                                    \
    "fstpt %c[osa]+16*" #K "(%[ctx])\n\t"                                     \
    "fld %%st(" #B ")\n\t"                                                    \
    "fstpt %c[osb]+16*" #K "(%[ctx])\n\t"                                     \
    "shlq %c[oper]+8*" #K "(%[ctx])\n\t"                                      \
    "xor %[" SINCE "], %[" SINCE "]\n"                                        \
    "2:\n\t"

// Stores the finished pixel of a lane and starts the next column in it:
// a = b = +0, as a new pixel starts. Its saved state is left as it is: the
// first compare comes after the first save, which overwrites it.
#define STORE(REM, COL) "movl %[" REM "], (%[out],%[" COL "],2)\n\t"

#define REFILL(K, A1, B1, REM, SINCE, COL)                                    \
    "mov %[next], %[" COL "]\n\t"                                             \
    "add $2, %[next]\n\t"                                                     \
    "fldz\n\t"                                                                \
    "fstp %%st(" #A1 ")\n\t"                                                  \
    "fldz\n\t"                                                                \
    "fstp %%st(" #B1 ")\n\t"                                                  \
    "movq $1, %c[oper]+8*" #K "(%[ctx])\n\t"                                  \
    "xor %[" SINCE "], %[" SINCE "]\n\t"                                      \
    "movl %c[ocount](%[ctx]), %[" REM "]\n\t"

#define LANE0(DONE) LANE_PASS(0, 0, 1, 1, 2, 2, 3, "rem0", "since0", "col0", DONE)
#define LANE1(DONE) LANE_PASS(1, 2, 3, 3, 4, 4, 5, "rem1", "since1", "col1", DONE)

// Columns are counted in twos, so that one register indexes both the
// 16-byte coordinates (scale 8) and the 4-byte counts (scale 2).
void x87_row(pixel *counts, const long double *xs, long double y, int width, int count)
{
    lanes l;
    l.y = y;
    l.four = 4;
    l.saved_a[0] = l.saved_a[1] = l.saved_b[0] = l.saved_b[1] = 0;
    l.period[0] = l.period[1] = 1;
    l.count = count;

    int rem0 = count, rem1 = count;
    long since0 = 0, since1 = 0;
    long col0 = 0, col1 = 2, next = 4;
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
        REFILL(0, 1, 2, "rem0", "since0", "col0")
        "jmp zk_lane1%=\n"

        "zk_done1%=:\n\t"
        STORE("rem1", "col1")
        "cmp %[width], %[next]\n\t"
        "jge zk_solo0%=\n\t"
        REFILL(1, 3, 4, "rem1", "since1", "col1")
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
        : [rem0] "+r"(rem0), [rem1] "+r"(rem1), [since0] "+r"(since0),
          [since1] "+r"(since1), [col0] "+r"(col0), [col1] "+r"(col1),
          [next] "+r"(next)
        : [width] "r"(2L * width), [out] "r"(counts), [xs] "r"(xs), [ctx] "r"(ctx),
          [osa] "i"(offsetof(lanes, saved_a)), [osb] "i"(offsetof(lanes, saved_b)),
          [oy] "i"(offsetof(lanes, y)), [ofour] "i"(offsetof(lanes, four)),
          [oper] "i"(offsetof(lanes, period)),
          [ocount] "i"(offsetof(lanes, count))
        : "cc", "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)",
          "st(6)", "st(7)");
}

#endif
