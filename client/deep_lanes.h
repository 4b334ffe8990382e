// The plain pass of settled pixels in vector lanes, for one instruction set
// given by V (included by the file built for it, and only there, so no
// code of another set leaks into a function the others share).
//
// A lane holds one pixel that deep_lane_settle has left ready for a plain
// pass: out of the zone, not near the escape radius and needing no
// rebase. The
// loop makes that pass in every lane, with exactly the scalar pass's IEEE
// operations in the same order, until some lane's next pass is not plain:
// it ends, comes near the escape radius or rebases. Before that lane's pass
// is made the lanes are written back and the one-at-a-time code takes
// the lanes that need it; the others are untouched and resume.
//
// One pass is a chain of about 20 cycles of dependent operations, so two
// groups of lanes go through the loop side by side to keep the unit busy. So a lane's
// pixel goes through the very same states as on the scalar path, whatever
// its neighbours do, and a lane that finishes only takes the next pixel.
//
// Each lane reads its own Z_m: the orbit is stored as (re, im) pairs, so a
// lane's entry is one 16-byte load, and the loads are shuffled into a
// vector of real parts and one of imaginary parts (no gather).
#pragma once

#include "deep_kernel.h"

#include <cstdint>

template <class V>
static void deep_run_lanes(const deep_reference *ref, const deep_vector_ref *vr, deep_job *job)
{
    enum { G = 2, W = V::lanes, N = G * V::lanes };
    deep_lane lane[N];
    alignas(64) double dr[N], di[N], cr[N], ci[N];
    alignas(64) int64_t m[N], rem[N];
    int live = 1;

    // A lane takes pixels until one is left settled for the vector pass.
    auto fill = [&](int k) {
        while (deep_job_next_pixel(job, &lane[k])) {
            if (!deep_lane_settle(ref, &lane[k]))
                return 1;
            deep_job_finish(job, &lane[k]);
        }
        return 0;
    };
    auto load = [&](int k) {
        dr[k] = lane[k].dr;
        di[k] = lane[k].di;
        cr[k] = lane[k].cr * lane[k].f;
        ci[k] = lane[k].ci * lane[k].f;
        m[k] = lane[k].m;
        rem[k] = lane[k].rem;
    };
    auto store = [&](int k) {
        lane[k].dr = dr[k];
        lane[k].di = di[k];
        lane[k].m = m[k];
        lane[k].rem = rem[k];
    };
    for (int k = 0; k < N; k++) {
        if (!fill(k)) {
            // The pixels already taken finish one at a time.
            for (int j = 0; j < k; j++) {
                deep_lane_run(ref, &lane[j]);
                deep_job_finish(job, &lane[j]);
            }
            return;
        }
        load(k);
    }

    const typename V::d near = V::set(deep_near_radius);
    while (live) {
        typename V::d vdr[G], vdi[G], vcr[G], vci[G];
        for (int g = 0; g < G; g++) {
            vdr[g] = V::load(dr + g * W);
            vdi[g] = V::load(di + g * W);
            vcr[g] = V::load(cr + g * W);
            vci[g] = V::load(ci + g * W);
        }
        // Every lane moves one entry along the orbit a pass: at pass n lane
        // k stands at base[k] + n. The loop runs no further than the first
        // lane that reaches the orbit's end or its count.
        // The entry's address is kept as a number: after a rebase it is
        // where entry 0 would be n passes back, which may lie before the
        // orbit.
        long base[N];
        uintptr_t at[N];
        long limit = vr->last;
        for (int k = 0; k < N; k++) {
            base[k] = m[k];
            at[k] = (uintptr_t)vr->z + 16 * (uintptr_t)m[k];
            long left = vr->last - m[k] < rem[k] ? vr->last - m[k] : rem[k];
            limit = left < limit ? left : limit;
        }
        unsigned events = 0;
        long n = 0;
        for (;;) {
            for (; n < limit; n++) {
                typename V::d sr[G], si[G];
                for (int g = 0; g < G; g++) {
                    typename V::d zr, zi;
                    V::orbit(at + g * W, 16 * (uintptr_t)n, &zr, &zi);
                    typename V::d ar = V::add(zr, vdr[g]), ai = V::add(zi, vdi[g]);
                    typename V::d r2 = V::add(V::mul(ar, ar), V::mul(ai, ai));
                    typename V::d d2 = V::add(V::mul(vdr[g], vdr[g]), V::mul(vdi[g], vdi[g]));
                    events |= V::bits(V::or_m(V::gt(r2, near), V::lt(r2, d2))) << (g * W);
                    sr[g] = V::add(zr, ar);
                    si[g] = V::add(zi, ai);
                }
                if (events)
                    break;
                for (int g = 0; g < G; g++) {
                    typename V::d nr = V::add(V::sub(V::mul(sr[g], vdr[g]), V::mul(si[g], vdi[g])), vcr[g]);
                    vdi[g] = V::add(V::add(V::mul(sr[g], vdi[g]), V::mul(si[g], vdr[g])), vci[g]);
                    vdr[g] = nr;
                }
            }
            for (int g = 0; g < G; g++) {
                V::store(dr + g * W, vdr[g]);
                V::store(di + g * W, vdi[g]);
            }
            if (!events)
                break;
            // A lane that only rebases, onto a delta above the zone, does it
            // here as deep_lane_settle would and makes its next pass, from Z_0,
            // with the others; any other event goes the long way.
            unsigned slow = 0;
            for (int k = 0; k < N; k++) {
                if (!(events >> k & 1))
                    continue;
                const double *zk = vr->z + 2 * (base[k] + n);
                double zr = zk[0] + dr[k], zi = zk[1] + di[k];
                if (zr * zr + zi * zi > deep_near_radius || !(__builtin_fabs(zr) + __builtin_fabs(zi) >= vr->zone)) {
                    slow |= 1u << k;
                    continue;
                }
                dr[k] = zr;
                di[k] = zi;
                base[k] = -n;
                at[k] = (uintptr_t)vr->z - 16 * (uintptr_t)n;
            }
            events = slow;
            if (events)
                break;
            for (int g = 0; g < G; g++) {
                vdr[g] = V::load(dr + g * W);
                vdi[g] = V::load(di + g * W);
            }
        }
        for (int k = 0; k < N; k++) {
            m[k] = base[k] + n;
            rem[k] -= n;
            if (m[k] == vr->last || rem[k] == 0)
                events |= 1u << k;
        }
        for (int k = 0; k < N; k++) {
            if (!(events >> k & 1))
                continue;
            store(k);
            if (!deep_lane_settle(ref, &lane[k])) {
                load(k);
                continue;
            }
            deep_job_finish(job, &lane[k]);
            if (fill(k)) {
                load(k);
                continue;
            }
            // No pixel left for this lane: the others finish one at a time.
            for (int j = 0; j < N; j++) {
                if (j == k)
                    continue;
                store(j);
                deep_lane_run(ref, &lane[j]);
                deep_job_finish(job, &lane[j]);
            }
            live = 0;
            break;
        }
    }
}
