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
// Interior test: an orbit that has settled near an attracting fixed point
// of z -> z^2 + c (a point of the main cardioid) converges too slowly to
// repeat exactly within the count; the test proves instead that it can
// never escape, and the pixel is black (remaining 0) as in the plain loop.
// From pass 31 on, each save of the cycle check and every 256th pass after
// it keep z = w; the next pass has F(w), the rounded step, and the test
// holds when
//
//     |F(w) - w| + 1e-18  <=  (1 - 2W)^2 / 4,    W >= |w|, 2W < 1.
//
// Why that makes the pixel black, whatever the count:
//   - Let f(z) = z^2 + c exactly, g = |f(w) - w|, and r = (1 - 2W) / 2, so
//     W + r = 1/2. For z = w + h in the disk D = {|z - w| <= r}:
//     |f(z) - w| = |(f(w) - w) + 2wh + h^2| <= g + 2Wr + r^2 = g + r - r^2.
//   - The rounded step F differs from f by at most eta on D: there |z| <=
//     1/2, and |c| <= |F(w)| + |w|^2 + eta <= 1.01 (|F(w) - w| <= 1/4).
//     With u = 2^-64: a*a - b*b rounds twice and off by <= 2.01 u |z|^2 <=
//     0.51 u, plus x rounds once more, <= u (0.26 + 1.01): 1.8 u in all;
//     q = (a + a) * b is off by <= u |z|^2, plus y: 1.6 u. So eta <=
//     |(1.8 u, 1.6 u)| < 2.5 u < 1.4e-19.
//   - g <= |F(w) - w| + eta, so |F(z) - w| <= |F(w) - w| + 2 eta + r - r^2
//     <= r when |F(w) - w| + 2.8e-19 <= r^2 = (1 - 2W)^2 / 4: F maps D into
//     itself, and w is in D, so every later z stays in D.
//   - In D, |z| <= 1/2, so p*p + q*q is about |z|^4 <= 1/16 < 4: no pass
//     escapes, and the count runs out.
//   - The test's own arithmetic is in doubles from the 80-bit values: the
//     80-bit differences and their conversions, squares, sums and square
//     roots each err by a relative 2^-53 at most, about 1e-15 in all, and
//     underflow by less than 1e-300 absolute. The test pads each side: the
//     step is scaled by 1 + 1e-14 and 1e-18 added (above 2.8e-19 plus those
//     errors), |w| by 1 + 1e-14 for W, and (1 - 2W)^2 / 4 scaled by
//     1 - 1e-14. A NaN or an infinity fails the test (ucomisd "below" or
//     "unordered"), and 2W >= 1 is refused before the square.
//   - The kept w is always this pixel's: a refilled lane clears the keep,
//     and the test runs only on the pass right after one that kept z.
// Points of the period-2 bulb and of smaller components are left to the
// cycle check: only fixed points of the step are tested.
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
    // Each lane's z kept for an interior test: a of lanes 0 and 1, then
    // b of lanes 0 and 1.
    long double kept[4];
    // The interior test's operands as doubles (0-3), then its constants:
    // 1, 1 + 1e-14, 1e-18, 0.25 (1 - 1e-14).
    double check[8];
    long target[2];          // the pass (as since) that next keeps, tests or saves
    long pending[2];         // 1 when the last pass kept z for a test
    int count;
};

}   // namespace

// The interior test's arithmetic (see the header): leaves in xmm0 a bound
// above |new z - kept z| + 2 eta and in xmm2 one below (1 - 2W)^2 / 4 with
// W >= |kept z|; jumps to 7 when 2W >= 1.
#define INTERIOR_TEST(K, A1, B1)                                              \
    "fldt %c[okept]+16*" #K "(%[ctx])\n\t"                                    \
    "fsubr %%st(" #A1 "), %%st\n\t"                                           \
    "fstpl %c[ocheck]+0(%[ctx])\n\t"      /* new a - kept a, as a double  */  \
    "fldt %c[okept]+32+16*" #K "(%[ctx])\n\t"                                 \
    "fsubr %%st(" #B1 "), %%st\n\t"                                           \
    "fstpl %c[ocheck]+8(%[ctx])\n\t"      /* new b - kept b               */  \
    "fldt %c[okept]+16*" #K "(%[ctx])\n\t"                                    \
    "fstpl %c[ocheck]+16(%[ctx])\n\t"     /* kept a                       */  \
    "fldt %c[okept]+32+16*" #K "(%[ctx])\n\t"                                 \
    "fstpl %c[ocheck]+24(%[ctx])\n\t"     /* kept b                       */  \
    "movsd %c[ocheck]+0(%[ctx]), %%xmm0\n\t"                                  \
    "mulsd %%xmm0, %%xmm0\n\t"                                                \
    "movsd %c[ocheck]+8(%[ctx]), %%xmm1\n\t"                                  \
    "mulsd %%xmm1, %%xmm1\n\t"                                                \
    "addsd %%xmm1, %%xmm0\n\t"                                                \
    "sqrtsd %%xmm0, %%xmm0\n\t"                                               \
    "mulsd %c[ocheck]+40(%[ctx]), %%xmm0\n\t"                                 \
    "addsd %c[ocheck]+48(%[ctx]), %%xmm0\n\t"  /* bound on the step + 2 eta */ \
    "movsd %c[ocheck]+16(%[ctx]), %%xmm1\n\t"                                 \
    "mulsd %%xmm1, %%xmm1\n\t"                                                \
    "movsd %c[ocheck]+24(%[ctx]), %%xmm2\n\t"                                 \
    "mulsd %%xmm2, %%xmm2\n\t"                                                \
    "addsd %%xmm2, %%xmm1\n\t"                                                \
    "sqrtsd %%xmm1, %%xmm1\n\t"                                               \
    "mulsd %c[ocheck]+40(%[ctx]), %%xmm1\n\t"  /* W >= |kept z|               */ \
    "addsd %%xmm1, %%xmm1\n\t"                                                \
    "movsd %c[ocheck]+32(%[ctx]), %%xmm2\n\t"                                 \
    "subsd %%xmm1, %%xmm2\n\t"         /* 1 - 2W                       */     \
    "xorpd %%xmm3, %%xmm3\n\t"                                                \
    "ucomisd %%xmm3, %%xmm2\n\t"                                              \
    "jbe 7f\n\t"                       /* |z| may be 1/2 or more       */     \
    "mulsd %%xmm2, %%xmm2\n\t"                                                \
    "mulsd %c[ocheck]+56(%[ctx]), %%xmm2\n\t" /* below (1 - 2W)^2 / 4   */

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
    "jnz 1f\n\t"                      /* odd pass: no compare         */      \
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
    "cmp %c[otarget]+8*" #K "(%[ctx]), %[" SINCE "]\n\t"                      \
    "jne 2f\n\t"                      /* nothing to keep or test yet  */      \
    "cmpq $0, %c[opending]+8*" #K "(%[ctx])\n\t"                              \
    "jne 5f\n\t"                      /* z of the last pass is kept   */      \
    "cmpq $16, %c[oper]+8*" #K "(%[ctx])\n\t"                                \
    "jb 9f\n\t"                       /* no interior tests this early */      \
    "fld %%st(" #A ")\n\t"            /* keep z for a test next pass  */      \
    "fstpt %c[okept]+16*" #K "(%[ctx])\n\t"                                   \
    "fld %%st(" #B ")\n\t"                                                    \
    "fstpt %c[okept]+32+16*" #K "(%[ctx])\n\t"                                \
    "movq $1, %c[opending]+8*" #K "(%[ctx])\n"                                \
    "9:\n\t"                                                                  \
    "cmp %c[oper]+8*" #K "(%[ctx]), %[" SINCE "]\n\t"                         \
    "jne 6f\n\t"                      /* not yet time to save         */      \
    "fld %%st(" #A ")\n\t"                                                    \
    "fstpt %c[osa]+16*" #K "(%[ctx])\n\t"                                     \
    "fld %%st(" #B ")\n\t"                                                    \
    "fstpt %c[osb]+16*" #K "(%[ctx])\n\t"                                     \
    "shlq %c[oper]+8*" #K "(%[ctx])\n\t"                                      \
    "xor %[" SINCE "], %[" SINCE "]\n"                                        \
    "6:\n\t"                          /* next: the pass after a keep, */      \
    "mov %c[oper]+8*" #K "(%[ctx]), %[tmp]\n\t"  /* else the next save */     \
    "cmpq $0, %c[opending]+8*" #K "(%[ctx])\n\t"                              \
    "je 8f\n\t"                                                               \
    "lea 1(%[" SINCE "]), %[tmp]\n\t"                                         \
    "jmp 8f\n"                                                                \
    "5:\n\t"                                                                  \
    "movq $0, %c[opending]+8*" #K "(%[ctx])\n\t"                              \
    INTERIOR_TEST(K, A1, B1)                                                  \
    "ucomisd %%xmm0, %%xmm2\n\t"                                              \
    "jb 7f\n\t"                       /* also when unordered          */      \
    "xor %[" REM "], %[" REM "]\n\t"  /* inside for good: black       */      \
    "jmp " DONE "\n"                                                          \
    "7:\n\t"                          /* next keep: at a multiple of  */      \
    "mov %[" SINCE "], %[tmp]\n\t"    /* 256, or the save if sooner   */      \
    "add $255, %[tmp]\n\t"                                                    \
    "and $-256, %[tmp]\n\t"                                                   \
    "cmp %c[oper]+8*" #K "(%[ctx]), %[tmp]\n\t"                               \
    "jbe 8f\n\t"                                                              \
    "mov %c[oper]+8*" #K "(%[ctx]), %[tmp]\n"                                 \
    "8:\n\t"                                                                  \
    "mov %[tmp], %c[otarget]+8*" #K "(%[ctx])\n"                              \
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
    "movq $1, %c[otarget]+8*" #K "(%[ctx])\n\t"                               \
    "movq $0, %c[opending]+8*" #K "(%[ctx])\n\t"                              \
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
    l.target[0] = l.target[1] = 1;
    l.pending[0] = l.pending[1] = 0;
    l.count = count;
    l.check[4] = 1;
    l.check[5] = 1 + 1e-14;
    l.check[6] = 1e-18;
    l.check[7] = 0.25 * (1 - 1e-14);

    int rem0 = count, rem1 = count;
    long since0 = 0, since1 = 0;
    long col0 = 0, col1 = 2, next = 4, tmp = 0;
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
          [next] "+r"(next), [tmp] "+r"(tmp)
        : [width] "r"(2L * width), [out] "r"(counts), [xs] "r"(xs), [ctx] "r"(ctx),
          [osa] "i"(offsetof(lanes, saved_a)), [osb] "i"(offsetof(lanes, saved_b)),
          [oy] "i"(offsetof(lanes, y)), [ofour] "i"(offsetof(lanes, four)),
          [oper] "i"(offsetof(lanes, period)), [okept] "i"(offsetof(lanes, kept)),
          [ocheck] "i"(offsetof(lanes, check)), [otarget] "i"(offsetof(lanes, target)),
          [opending] "i"(offsetof(lanes, pending)),
          [ocount] "i"(offsetof(lanes, count))
        : "cc", "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)",
          "st(6)", "st(7)", "xmm0", "xmm1", "xmm2", "xmm3");
}

#endif
