// Trading sessions on plain arrays: the session code of each bar from its
// time in seconds (UTC) and its zone's offset from UTC, the first bar of
// each day, and the median step between bar times against a threshold,
// which tells daily bars from intraday ones. Bar numbers are 0-based; the caller has checked the steps
// of the offsets against the bars.
#ifndef VOSTREL_SESSION_ALGORITHMS_H
#define VOSTREL_SESSION_ALGORITHMS_H

#include <cmath>
#include <cstddef>

#include "arrays.h"
#include "ledger_steps.h"

namespace vostrel {

constexpr double kSecondsPerDay = 86400.0;

// The clock of a bar: its time of day in seconds after a local midnight and
// its local day (days since 1970-01-01), as R's `local %% 86400` and `local
// %/% 86400` give them: floor division, its remainder from 0 up to 86400.
// The remainder is exact (it is a multiple of the time's own last digit and
// smaller than it); a quotient rounded up to the next day is taken back.
struct BarClock {
    double timeOfDay;
    double day;
};

inline BarClock barClock(double local) {
    double day = std::floor(local / kSecondsPerDay);
    double tod = local - day * kSecondsPerDay;
    if (tod < 0) {
        tod += kSecondsPerDay;
        day -= 1;
    } else if (tod >= kSecondsPerDay) {
        tod -= kSecondsPerDay;
        day += 1;
    }
    return BarClock{tod, day};
}

// The session codes (0 outside, 1 inside, 2 inside and the last bar of its
// session) of the bars at `times` (seconds, UTC), whose zone is `offsets[j]`
// seconds ahead of UTC from bar `steps[j]` (steps[0] == 0, increasing) up
// to the next step. A bar is inside when its time of day lies from `start`
// to `end` (seconds after midnight), both included; with `end` before
// `start` the session runs over midnight and belongs to the day it started
// on. A bar is the last of its session when the next bar is outside it or
// on another day's session, or there is none.
inline void sessionBarCodes(ConstArray<double> times, ConstArray<int> steps,
                            ConstArray<double> offsets, double start, double end,
                            ArrayView<int> codes) {
    const std::size_t n = times.size();
    const bool overnight = end < start;
    bool previousInside = false;
    double previousDay = 0;
    // The local day of the bar before and its start: the times increase
    // within a step, so most bars fall on the same day as the one before
    // and need no division, and what they give is barClock()'s result.
    BarClock today{0, HUGE_VAL};
    double dayStart = HUGE_VAL;
    for (std::size_t j = 0; j < steps.size(); ++j) {
        const std::size_t to = j + 1 < steps.size() ? static_cast<std::size_t>(steps[j + 1]) : n;
        const double offset = offsets[j];
        for (std::size_t k = static_cast<std::size_t>(steps[j]); k < to; ++k) {
            const double local = times[k] + offset;
            if (!(local >= dayStart && local - dayStart < kSecondsPerDay)) {
                today = barClock(local);
                dayStart = today.day * kSecondsPerDay;
            }
            const double tod = local - dayStart;
            bool inside;
            double day = today.day;
            if (overnight) {
                inside = tod >= start || tod <= end;
                if (tod <= end) day -= 1;
            } else {
                inside = tod >= start && tod <= end;
            }
            codes[k] = inside ? kInSession : kOutsideSession;
            // The bar before ends its session unless this one goes on with it.
            if (k > 0 && previousInside && !(inside && day == previousDay)) {
                codes[k - 1] = kSessionLastBar;
            }
            previousInside = inside;
            previousDay = day;
        }
    }
    if (n > 0 && previousInside) codes[n - 1] = kSessionLastBar;
}

// The times `times` in order: every one a number (no NA or NaN) and each
// after the one before.
inline bool strictlyIncreasing(ConstArray<double> times) {
    for (std::size_t k = 0; k < times.size(); ++k) {
        if (std::isnan(times[k])) return false;
        if (k > 0 && !(times[k] > times[k - 1])) return false;
    }
    return true;
}

// The first bar of each UTC day that has bars, of the increasing times
// `times` (seconds), appended to `out`.
template <class Out>
inline void firstBarsOfDays(ConstArray<double> times, Out& out) {
    double day = 0;
    for (std::size_t k = 0; k < times.size(); ++k) {
        const double d = std::floor(times[k] / kSecondsPerDay);
        if (k == 0 || d != day) out.push_back(k);
        day = d;
    }
}

// Whether the median of the steps between the times `times` (no NaN, at
// least two) is at least `threshold`, as R's `median(diff(times)) >=
// threshold` says, without sorting: the median is an order statistic of
// the m steps (the mean of the two middle ones for an even m), so counting
// the steps below the threshold decides, but for the one case where the
// two middle steps lie on both sides of it: they are then the largest step
// below it and the smallest at or above it, averaged as R's mean() does.
inline bool medianStepAtLeast(ConstArray<double> times, double threshold) {
    const std::size_t m = times.size() - 1;
    std::size_t below = 0;
    double largestBelow = -HUGE_VAL;
    double smallestAbove = HUGE_VAL;
    for (std::size_t k = 0; k < m; ++k) {
        const double d = times[k + 1] - times[k];
        if (d < threshold) {
            ++below;
            if (d > largestBelow) largestBelow = d;
        } else if (d < smallestAbove) {
            smallestAbove = d;
        }
    }
    const std::size_t half = m / 2;  // the lower middle is step `half` (1-based) for an even m
    if (m % 2 == 1) return below < half + 1;
    if (below > half) return false;
    if (below < half) return true;
    // R's mean() of the two: their sum over 2 in long double, corrected by
    // the mean of the deviations.
    long double s = (static_cast<long double>(largestBelow) + smallestAbove) / 2;
    if (std::isfinite(static_cast<double>(s))) {
        const long double t = (largestBelow - s) + (smallestAbove - s);
        s += t / 2;
    }
    return static_cast<double>(s) >= threshold;
}

}  // namespace vostrel

#endif
