// The plain pass of settled pixels in vector lanes, for one instruction set
// given by V (included by the file built for it, and only there, so no
// code of another set leaks into a function the others share).
//
// A lane holds one pixel that deep_lane_settle has left ready for a plain
// pass: no scale, above the zone, not escaping and needing no rebase. The
// loop makes that pass in every lane, with exactly the scalar pass's IEEE
// operations in the same order, until some lane's next pass is not plain:
// it ends, escapes, rebases, or enters the zone. Before that lane's pass
// is made the lanes are written back and the one-at-a-time code takes
// the lanes that need it; the others are untouched and resume. So a lane's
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
    const int N = V::lanes;
    deep_lane lane[V::lanes];
    alignas(64) double dr[V::lanes], di[V::lanes], cr[V::lanes], ci[V::lanes];
    alignas(64) int64_t m[V::lanes], rem[V::lanes];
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
            live = 0;
            // The pixels already taken finish one at a time.
            for (int j = 0; j < k; j++) {
                deep_lane_run(ref, &lane[j]);
                deep_job_finish(job, &lane[j]);
            }
            return;
        }
        load(k);
    }

    const typename V::d four = V::set(4.0), zone = V::set(vr->zone);
    const typename V::i last = V::seti(vr->last), one = V::seti(1), zero = V::seti(0);
    while (live) {
        typename V::d vdr = V::load(dr), vdi = V::load(di), vcr = V::load(cr), vci = V::load(ci);
        typename V::i vm = V::loadi(m), vrem = V::loadi(rem);
        unsigned events;
        for (;;) {
            typename V::d zr, zi;
            V::orbit(vr->z, vm, &zr, &zi);
            typename V::d ar = V::add(zr, vdr), ai = V::add(zi, vdi);
            typename V::d r2 = V::add(V::mul(ar, ar), V::mul(ai, ai));
            typename V::d rr = V::mul(vdr, vdr), ii = V::mul(vdi, vdi);
            typename V::d d2 = V::add(rr, ii);
            events = V::gt(r2, four) | V::lt(r2, d2) | V::lt(V::add(V::abs(vdr), V::abs(vdi)), zone) |
                     V::eqi(vm, last) | V::eqi(vrem, zero);
            if (events)
                break;
            typename V::d t = V::sub(V::mul(zr, vdr), V::mul(zi, vdi));
            typename V::d v = V::add(V::mul(zr, vdi), V::mul(zi, vdr));
            typename V::d w = V::mul(vdr, vdi);
            vdr = V::add(V::add(V::add(t, t), V::sub(rr, ii)), vcr);
            vdi = V::add(V::add(V::add(v, v), V::add(w, w)), vci);
            vm = V::addi(vm, one);
            vrem = V::subi(vrem, one);
        }
        V::store(dr, vdr);
        V::store(di, vdi);
        V::storei(m, vm);
        V::storei(rem, vrem);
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
