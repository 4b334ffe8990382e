// The two-lane x87 kernel: remaining counts for the columns of a row, two
// pixels at once.
//
// Why: one orbit is a chain of dependent operations. Each pass waits about
// 20 cycles on fadd/fmul latency (a copy of a, a + a, then * b, then + y on
// the way to the next b) while its ten operations need only about half of
// that in issue slots, so the plain loop leaves the floating-point unit
// idle most of the time. Two independent orbits interleaved fill those
// slots. The compiler cannot do this for us: with two long-double lanes in
// C++ its register allocation spills to memory on every pass, and three or
// more lanes need more than the eight x87 registers.
//
// Register plan (x87 stack, top first), held for the whole row:
//
//     st0 a0   st1 b0   lane 0's iterate z = a + ib
//     st2 a1   st3 b1   lane 1's iterate
//     st4 y    the row's imaginary coordinate, shared by both lanes
//     st5 4    the escape bound
//     st6, st7 free: the two temporaries a pass needs
//
// Each lane's x, its saved state for the cycle check and its counters live
// in memory. x87 has no 80-bit memory operand for arithmetic, and an 80-bit
// load costs several times the micro-operations of a double's, so x is
// kept as two doubles whose sum is exactly x, loaded with fldl and added
// with faddl into a register, then added from there. Per pass the integer
// side does one thing per lane: it counts down, in a register, the passes to
// the lane's next event. Events fall exactly where the remaining count
// would reach 0 or the lane's target (a save, a keep or an interior test,
// below) is due, and after the first save at least every EVENT_GAP passes;
// there the counters in memory catch up by the passes counted, and the
// cycle compare runs.
//
// A pass of one lane, with its slots named by what they hold:
//
//     copy a; double the copy (a + a); multiply by b: q
//     swap b up, q into b's slot; square b in place
//     swap a up, b*b into a's slot; square a in place
//     p = a*a - (b*b in a's slot) into a's slot, pop      fsubp
//     copy q, square it; copy p, square it; add, compare with 4, pop
//     copy y, add it into q's slot: the new b
//     load x, add it into p's slot: the new a
//
// The new a and b are formed by adding into their slots, so only the copy
// of a and two swaps sit on the chains that carry a pass into the next;
// the copies of q and p feed the escape test alone. This order ran a few
// per cent faster than one that squared q and p in place and swapped the
// new values into their slots.
//
// Why every pixel equals the plain loop's:
//   - Each lane's pass issues exactly the plain loop's operations on the
//     same 80-bit values: t = a + a (exact), q = t * b, a * a, b * b,
//     p = (a * a) - (b * b), p * p, q * q, their sum, the test against 4,
//     a = p + x and b = q + y. Each is one x87 instruction rounding to the
//     64-bit significand under the same control word as the compiled C++
//     (extended precision, round to nearest). Register copies and swaps
//     (fld st(i), fxch, fstp st(0)) move values without rounding them; x
//     comes from its two doubles exactly (below).
//   - Only commutative operations swap operand order: a + a is formed as
//     the copy plus itself, p*p + q*q is added as q*q + p*p, q + y as y + q
//     and p + x as x + p, which IEEE addition gives bit for bit the same (a
//     sum of two zeros of opposite sign is +0 either way). The subtraction
//     keeps its order (fsubp, which in this syntax takes st(0) = a*a as
//     the minuend).
//   - The escape test comes before the new a and b, as in the plain loop;
//     an escaping pixel leaves p and q in its slots, which nothing reads.
//   - The test is fucomip then ja: "above" is false for an unordered
//     result, as p*p + q*q > 4 is false for a NaN in C++.
//   - The remaining count drops after the test and a lane stops when it
//     reaches 0, as in the plain loop (count >= 1 here): an event falls on
//     that pass, and on an escape the count is the one of the last event
//     less the passes counted since.
//   - Cycle check: the state is saved after 16, 48, 112, ... passes (the
//     gap doubling from 16) and compared with the saved one at every
//     event, before a save that falls on it. Equal needs ZF set and PF clear, so NaN
//     never matches. The iteration is a pure function of z for a fixed c,
//     so a state that recurs means every later pass repeats one that
//     already passed the test, and the count would run out: stopping with
//     remaining 0 gives the same black, whichever pass finds the cycle.
//     Any schedule of compares keeps this exact, so the choice is speed
//     alone. Events fall on every multiple of 16 passes after a save, so a
//     cycle of length L is found within the first gap between saves that
//     starts on the cycle and is at least 16 L passes long; and a pixel
//     that escapes before its first save meets no event at all.
//   - Coordinates: both come from the caller, which forms them as the plain
//     loop does, by adding the steps one after another. x is formed in a
//     register as high + low, one 80-bit addition of two doubles whose
//     exact sum is x (x87_split), so it is x itself.
//   - A refilled lane starts from a = b = +0, as a new pixel does in the
//     plain loop, and its saved state is a NaN until its first save, so
//     the state of the pixel before is never matched.
//
// Interior test: an orbit that has settled near an attracting fixed point
// of z -> z^2 + c (a point of the main cardioid) converges too slowly to
// repeat exactly within the count; the test proves instead that it can
// never escape, and the pixel is black (remaining 0) as in the plain loop.
// Each save of the cycle check and every 256th pass after it keep z = w; the next pass has F(w), the rounded step, and the test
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
// The caller has already taken out the points that a closed-form test
// puts inside (calc_inside.cpp) and most others of the main cardioid
// (calc_shadow.cpp); this one catches the orbits that settle
// on a fixed point from nearer the edge. Points of the period-2 bulb and
// of smaller components are left to the cycle check: only fixed points of
// the step are tested here.
//
// When the row has no pixel left for a lane that finishes, the other lane
// runs on alone in a loop of its own until its pixel ends. Events are
// handled out of the loops' way, each copy returning to its own loop.
#include "zorvik_client.h"

#if ZORVIK_X87_KERNEL

#include <cstddef>
#include <limits>
#include <vector>

namespace {

// The kernel's memory besides the row's coordinates, addressed by offset
// from one register. Arrays of two are one entry per lane.
struct lanes {
    // Each lane's real coordinate x as the exact sum of two doubles.
    double x_high[2], x_low[2];
    // Each lane's saved state for the cycle check: a of lanes 0 and 1, then
    // b of lanes 0 and 1.
    long double saved_a[2];
    long double saved_b[2];
    long double y;
    long double four;
    long double nan;         // a refilled lane's saved state until its first save
    // Each lane's z kept for an interior test: a of lanes 0 and 1, then
    // b of lanes 0 and 1.
    long double kept[4];
    // The interior test's operands as doubles (0-3), then its constants:
    // 1, 1 + 1e-14, 1e-18, 0.25 (1 - 1e-14).
    double check[8];
    long rem[2];             // the remaining count at the last event
    long ev_len[2];          // passes from the last event to the next
    long since[2];           // passes since the last save, at the last event
    long period[2];          // passes from one save to the next, doubling
    long target[2];          // the pass (as since) that next keeps, tests or saves
    long pending[2];         // 1 when the last target kept z for a test
    long col[2];             // the column the lane is on
    long count;
};

// The kernel addresses a lane's b as its a plus 32 bytes.
static_assert(offsetof(lanes, saved_b) == offsetof(lanes, saved_a) + 32, "saved b follows a");

}   // namespace

// The most passes between two events of a lane, a power of 2.
#define EVENT_GAP 32
// The pass of a pixel's first save for the cycle check, a power of 2: most
// pixels that escape do so before it and see no event at all.
#define FIRST_SAVE 16
// A number as the text of an immediate operand.
#define IMM_TEXT(n) "$" #n
#define IMM(n) IMM_TEXT(n)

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

// A lane's field in the kernel's memory.
#define FIELD(NAME, K) "%c[o" NAME "]+8*" #K "(%[ctx])"

// One lane's pass. The lane's a and b sit at st(A) and st(B); A1/B1 are
// those slots with one value pushed; y is at st(4) and 4 at st(5) with
// none. An escape goes to the
// copy's esc label, the end of the lane's count-down to its ev label; both
// are in LANE_EVENTS. Otherwise it falls through with the lane's new state
// in its slots.
#define LANE_PASS(K, A, B, A1, B1, EV, TAG)                                   \
    "fld %%st(" #A ")\n\t"            /* a                            */      \
    "fadd %%st(0), %%st\n\t"          /* a + a, exact                 */      \
    "fmul %%st(" #B1 "), %%st\n\t"    /* q = (a + a) * b              */      \
    "fxch %%st(" #B1 ")\n\t"          /* b up, q to b's slot          */      \
    "fmul %%st(0), %%st\n\t"          /* b * b                        */      \
    "fxch %%st(" #A1 ")\n\t"          /* a up, b * b to a's slot      */      \
    "fmul %%st(0), %%st\n\t"          /* a * a                        */      \
    "fsubp %%st, %%st(" #A1 ")\n\t"   /* p = a * a - b * b, a's slot  */      \
    "fld %%st(" #B ")\n\t"            /* q                            */      \
    "fmul %%st(0), %%st\n\t"          /* q * q                        */      \
    "fld %%st(" #A1 ")\n\t"           /* p                            */      \
    "fmul %%st(0), %%st\n\t"          /* p * p                        */      \
    "faddp %%st, %%st(1)\n\t"         /* p * p + q * q                */      \
    "fucomip %%st(6), %%st\n\t"       /* against 4                    */      \
    "ja zk_esc" TAG "%=\n\t"                                                  \
    "fld %%st(4)\n\t"                 /* y                            */      \
    "faddp %%st, %%st(" #B1 ")\n\t"   /* new b = q + y                */      \
    "fldl " FIELD("xhigh", K) "\n\t"  /* x, exactly                   */      \
    "faddl " FIELD("xlow", K) "\n\t"                                          \
    "faddp %%st, %%st(" #A1 ")\n\t"   /* new a = p + x                */      \
    "dec %[" EV "]\n\t"               /* the pass is counted          */      \
    "jz zk_ev" TAG "%=\n"                                                     \
    "zk_back" TAG "%=:\n\t"

// The out-of-line side of one copy of LANE_PASS. Both ends of the pixel go
// to FIN with its remaining count in t2.
#define LANE_EVENTS(K, A, B, A1, B1, EV, TAG, FIN)                            \
    "zk_esc" TAG "%=:\n\t"            /* escaped: less the passes     */      \
    "mov " FIELD("evlen", K) ", %[t1]\n\t" /* counted since the event */      \
    "sub %[" EV "], %[t1]\n\t"                                                \
    "mov " FIELD("rem", K) ", %[t2]\n\t"                                      \
    "sub %[t1], %[t2]\n\t"                                                    \
    "jmp " FIN "\n"                                                           \
    "zk_ev" TAG "%=:\n\t"                                                     \
    "mov " FIELD("evlen", K) ", %[t1]\n\t"                                    \
    "xor %[t2], %[t2]\n\t"                                                    \
    "sub %[t1], " FIELD("rem", K) "\n\t"                                      \
    "jz " FIN "\n\t"                  /* the count has run out        */      \
    "add %[t1], " FIELD("since", K) "\n\t"                                    \
    "fldt %c[osa]+16*" #K "(%[ctx])\n\t"                                      \
    "fucomip %%st(" #A1 "), %%st\n\t"                                         \
    "jne 1f\n\t"                                                              \
    "jp 1f\n\t"                                                               \
    "fldt %c[osa]+32+16*" #K "(%[ctx])\n\t"                                      \
    "fucomip %%st(" #B1 "), %%st\n\t"                                         \
    "jne 1f\n\t"                                                              \
    "jp 1f\n\t"                                                               \
    "jmp " FIN "\n"                   /* a cycle: it runs out         */      \
    "1:\n\t"                                                                  \
    "mov " FIELD("since", K) ", %[t1]\n\t"                                    \
    "cmp " FIELD("target", K) ", %[t1]\n\t"                                   \
    "jne 2f\n\t"                      /* nothing to keep or test yet  */      \
    "cmpq $0, " FIELD("pending", K) "\n\t"                                    \
    "jne 5f\n\t"                      /* z of the last target is kept */      \
    "fld %%st(" #A ")\n\t"            /* keep z for a test next pass  */      \
    "fstpt %c[okept]+16*" #K "(%[ctx])\n\t"                                   \
    "fld %%st(" #B ")\n\t"                                                    \
    "fstpt %c[okept]+32+16*" #K "(%[ctx])\n\t"                                \
    "movq $1, " FIELD("pending", K) "\n\t"                                    \
    "cmp " FIELD("per", K) ", %[t1]\n\t"                                      \
    "jne 6f\n\t"                      /* not yet time to save         */      \
    "fld %%st(" #A ")\n\t"                                                    \
    "fstpt %c[osa]+16*" #K "(%[ctx])\n\t"                                     \
    "fld %%st(" #B ")\n\t"                                                    \
    "fstpt %c[osa]+32+16*" #K "(%[ctx])\n\t"                                     \
    "shlq " FIELD("per", K) "\n\t"                                            \
    "xor %[t1], %[t1]\n\t"                                                    \
    "mov %[t1], " FIELD("since", K) "\n"                                      \
    "6:\n\t"                          /* next: the pass after a keep, */      \
    "mov " FIELD("per", K) ", %[t2]\n\t" /* else the next save        */      \
    "cmpq $0, " FIELD("pending", K) "\n\t"                                    \
    "je 8f\n\t"                                                               \
    "lea 1(%[t1]), %[t2]\n\t"                                                 \
    "jmp 8f\n"                                                                \
    "5:\n\t"                                                                  \
    "movq $0, " FIELD("pending", K) "\n\t"                                    \
    INTERIOR_TEST(K, A1, B1)                                                  \
    "ucomisd %%xmm0, %%xmm2\n\t"                                              \
    "jb 7f\n\t"                       /* also when unordered          */      \
    "xor %[t2], %[t2]\n\t"            /* inside for good: black       */      \
    "jmp " FIN "\n"                                                           \
    "7:\n\t"                          /* next keep: at a multiple of  */      \
    "mov %[t1], %[t2]\n\t"            /* 256, or the save if sooner   */      \
    "add $255, %[t2]\n\t"                                                    \
    "and $-256, %[t2]\n\t"                                                   \
    "cmp " FIELD("per", K) ", %[t2]\n\t"                                      \
    "jbe 8f\n\t"                                                              \
    "mov " FIELD("per", K) ", %[t2]\n"                                        \
    "8:\n\t"                                                                  \
    "mov %[t2], " FIELD("target", K) "\n"                                     \
    "2:\n\t"                          /* the next event: the next     */      \
    "mov %[t1], %[t2]\n\t"            /* multiple of the gap, the     */      \
    "and " IMM(-EVENT_GAP) ", %[t2]\n\t"   /* target or the end of the     */      \
    "add " IMM(EVENT_GAP) ", %[t2]\n\t"    /* count, whichever comes first */      \
    "sub %[t1], %[t2]\n\t"                                                    \
    "mov " FIELD("target", K) ", %[" EV "]\n\t"                               \
    "sub %[t1], %[" EV "]\n\t"                                                \
    "cmp %[t2], %[" EV "]\n\t"                                                \
    "cmova %[t2], %[" EV "]\n\t"                                              \
    "cmp " FIELD("rem", K) ", %[" EV "]\n\t"                                  \
    "cmova " FIELD("rem", K) ", %[" EV "]\n\t"                                \
    "mov %[" EV "], " FIELD("evlen", K) "\n\t"                                \
    "jmp zk_back" TAG "%=\n"

// Stores the finished pixel of a lane.
#define STORE(K)                                                              \
    "mov " FIELD("col", K) ", %[t1]\n\t"                                      \
    "movl %k[t2], (%[out],%[t1],4)\n\t"

// Starts the next column in a lane: a = b = +0, as a new pixel starts, and
// a saved state that matches nothing.
#define REFILL(K, A1, B1, EV)                                                 \
    "movslq (%[cols],%[next],4), %[t1]\n\t"                                   \
    "mov %[t1], " FIELD("col", K) "\n\t"                                      \
    "mov %[next], %[t1]\n\t"                                                  \
    "shl $4, %[t1]\n\t"                                                       \
    "mov (%[parts],%[t1]), %[t2]\n\t"                                         \
    "mov %[t2], " FIELD("xhigh", K) "\n\t"                                    \
    "mov 8(%[parts],%[t1]), %[t2]\n\t"                                        \
    "mov %[t2], " FIELD("xlow", K) "\n\t"                                     \
    "inc %[next]\n\t"                                                         \
    "fldz\n\t"                                                                \
    "fstp %%st(" #A1 ")\n\t"                                                  \
    "fldz\n\t"                                                                \
    "fstp %%st(" #B1 ")\n\t"                                                  \
    "fldt %c[onan](%[ctx])\n\t"                                               \
    "fstpt %c[osa]+16*" #K "(%[ctx])\n\t"                                     \
    "movq " IMM(FIRST_SAVE) ", " FIELD("per", K) "\n\t"                           \
    "movq " IMM(FIRST_SAVE) ", " FIELD("target", K) "\n\t"                        \
    "movq $0, " FIELD("pending", K) "\n\t"                                    \
    "movq $0, " FIELD("since", K) "\n\t"                                      \
    "mov %c[ocount](%[ctx]), %[t1]\n\t"                                       \
    "mov %[t1], " FIELD("rem", K) "\n\t"                                      \
    "mov " IMM(FIRST_SAVE) ", %[" EV "]\n\t"  /* the first event: that save, */   \
    "cmp %[t1], %[" EV "]\n\t"             /* or the end of the count    */   \
    "cmova %[t1], %[" EV "]\n\t"                                             \
    "mov %[" EV "], " FIELD("evlen", K) "\n\t"

#define LANE0_PASS(TAG) LANE_PASS(0, 0, 1, 1, 2, "ev0", TAG)
#define LANE1_PASS(TAG) LANE_PASS(1, 2, 3, 3, 4, "ev1", TAG)
#define LANE0_EVENTS(TAG, FIN) LANE_EVENTS(0, 0, 1, 1, 2, "ev0", TAG, FIN)
#define LANE1_EVENTS(TAG, FIN) LANE_EVENTS(1, 2, 3, 3, 4, "ev1", TAG, FIN)

// Why the split is exact for the frame walk's coordinates: they are sums
// of doubles, so multiples of 2^-1074; high is x rounded to a double, so
// x - high is exact in 80 bits, at most half a double's ulp of x, and a
// multiple of 2^-1074 and of x's own 80-bit ulp: at most 11 significant
// bits, which a double holds. The result says whether high + low gives x.
int x87_split(long double x, double *high, double *low)
{
    *high = (double)x;
    long double rest = x - *high;
    // An infinite x leaves a NaN here and a NaN x is a NaN either way.
    *low = rest == rest ? (double)rest : 0;
    return x != x || (long double)*high + *low == x;
}

void x87_row(pixel *counts, const long double *xs, const int *cols, int n, long double y,
             int count)
{
    // Each column's x as two doubles, in the order of cols.
    std::vector<double> parts(2 * (size_t)n);
    for (int i = 0; i < n; i++)
        x87_split(xs[cols[i]], &parts[2 * i], &parts[2 * i + 1]);
    lanes l;
    l.y = y;
    l.four = 4;
    l.nan = std::numeric_limits<long double>::quiet_NaN();
    l.count = count;
    l.check[4] = 1;
    l.check[5] = 1 + 1e-14;
    l.check[6] = 1e-18;
    l.check[7] = 0.25 * (1 - 1e-14);
    for (int k = 0; k < 2; k++) {
        l.col[k] = cols[k];
        l.x_high[k] = parts[2 * k];
        l.x_low[k] = parts[2 * k + 1];
        l.saved_a[k] = l.saved_b[k] = l.nan;
        l.rem[k] = count;
        l.ev_len[k] = count < FIRST_SAVE ? count : FIRST_SAVE;
        l.since[k] = 0;
        l.period[k] = FIRST_SAVE;
        l.target[k] = FIRST_SAVE;
        l.pending[k] = 0;
    }

    long ev0 = l.ev_len[0], ev1 = l.ev_len[1], next = 2, t1, t2;
    lanes *ctx = &l;

    __asm__ volatile(
        "fldt %c[ofour](%[ctx])\n\t"
        "fldt %c[oy](%[ctx])\n\t"
        "fldz\n\t"
        "fldz\n\t"
        "fldz\n\t"
        "fldz\n"
        "zk_both%=:\n\t"
        LANE0_PASS("p0")
        "zk_lane1%=:\n\t"
        LANE1_PASS("p1")
        "jmp zk_both%=\n"

        "zk_solo0%=:\n\t"
        LANE0_PASS("s0")
        "jmp zk_solo0%=\n"

        "zk_solo1%=:\n\t"
        LANE1_PASS("s1")
        "jmp zk_solo1%=\n"

        LANE0_EVENTS("p0", "zk_fin0%=")
        LANE1_EVENTS("p1", "zk_fin1%=")
        LANE0_EVENTS("s0", "zk_end0%=")
        LANE1_EVENTS("s1", "zk_end1%=")

        "zk_fin0%=:\n\t"
        STORE(0)
        "cmp %[n], %[next]\n\t"
        "jge zk_solo1%=\n\t"
        REFILL(0, 1, 2, "ev0")
        "jmp zk_lane1%=\n"

        "zk_fin1%=:\n\t"
        STORE(1)
        "cmp %[n], %[next]\n\t"
        "jge zk_solo0%=\n\t"
        REFILL(1, 3, 4, "ev1")
        "jmp zk_both%=\n"

        "zk_end0%=:\n\t"
        STORE(0)
        "jmp zk_exit%=\n"

        "zk_end1%=:\n\t"
        STORE(1)

        "zk_exit%=:\n\t"
        "fstp %%st(0)\n\t"
        "fstp %%st(0)\n\t"
        "fstp %%st(0)\n\t"
        "fstp %%st(0)\n\t"
        "fstp %%st(0)\n\t"
        "fstp %%st(0)\n\t"
        : [ev0] "+r"(ev0), [ev1] "+r"(ev1), [next] "+r"(next), [t1] "=&r"(t1), [t2] "=&r"(t2)
        : [n] "r"((long)n), [out] "r"(counts), [parts] "r"(parts.data()), [cols] "r"(cols),
          [ctx] "r"(ctx), [oxhigh] "i"(offsetof(lanes, x_high)),
          [oxlow] "i"(offsetof(lanes, x_low)), [osa] "i"(offsetof(lanes, saved_a)),
          [oy] "i"(offsetof(lanes, y)),
          [ofour] "i"(offsetof(lanes, four)), [onan] "i"(offsetof(lanes, nan)),
          [okept] "i"(offsetof(lanes, kept)), [ocheck] "i"(offsetof(lanes, check)),
          [orem] "i"(offsetof(lanes, rem)), [oevlen] "i"(offsetof(lanes, ev_len)),
          [osince] "i"(offsetof(lanes, since)), [oper] "i"(offsetof(lanes, period)),
          [otarget] "i"(offsetof(lanes, target)), [opending] "i"(offsetof(lanes, pending)),
          [ocol] "i"(offsetof(lanes, col)), [ocount] "i"(offsetof(lanes, count))
        : "cc", "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)",
          "st(6)", "st(7)", "xmm0", "xmm1", "xmm2", "xmm3");
}

#endif
