// The check that bar data describe bars that can have happened, on plain
// arrays: every price present, the low at or below the open and the close,
// the high at or above them, and, where returns are relative, every price
// above zero. A backtest that reads an impossible bar reports a result that
// is wrong without saying so, so the one-call functions refuse such bars.
#ifndef VOSTREL_BAR_CHECKS_ALGORITHMS_H
#define VOSTREL_BAR_CHECKS_ALGORITHMS_H

#include <cmath>
#include <cstddef>

#include "arrays.h"
#include "interrupts.h"

namespace vostrel {

// What is wrong with a bar; the first problem in this order is reported.
enum BarProblem : int {
    kBarFine = 0,
    kBarMissing = 1,      // a price is NA, NaN or infinite
    kBarNotPositive = 2,  // a price is 0 or negative (relative returns)
    kBarHighBelowLow = 3,
    kBarOpenOutside = 4,  // the open lies outside low .. high
    kBarCloseOutside = 5  // the close lies outside low .. high
};

struct BarFault {
    std::size_t bar;  // 0-based; equal to the number of bars when all are fine
    int problem;      // a BarProblem
    int column;       // 0 open, 1 high, 2 low, 3 close: the price at fault
};

namespace detail {

inline BarFault classifyBar(std::size_t i, double o, double h, double l, double c,
                            bool positive) {
    const double prices[4] = {o, h, l, c};
    for (int k = 0; k < 4; ++k) {
        if (!std::isfinite(prices[k])) return BarFault{i, kBarMissing, k};
    }
    if (positive) {
        for (int k = 0; k < 4; ++k) {
            if (!(prices[k] > 0)) return BarFault{i, kBarNotPositive, k};
        }
    }
    if (h < l) return BarFault{i, kBarHighBelowLow, 1};
    if (o < l || o > h) return BarFault{i, kBarOpenOutside, 0};
    return BarFault{i, kBarCloseOutside, 3};
}

}  // namespace detail

namespace detail {

// Whether a bar can have happened, in one combined test: comparisons with
// NaN are false, so a missing price fails it too; a low above `floor` (0
// where prices must be positive, else -Inf) and a finite high with the open
// and close between them make every price finite (and positive, where the
// floor is 0). Without a branch, so that loops over many bars can combine
// the tests of a block.
inline bool barFine(double o, double h, double l, double c, double floor) {
    return (l <= o) & (o <= h) & (l <= c) & (c <= h) & (l > floor) & (h < INFINITY);
}

// The first impossible bar, and with `kReach` the largest |price| of the
// bars before it in `reach` (the high or the low of a possible bar is the
// price farthest from 0). A fine bar costs one combined test (barFine()).
// Only the failing bar is looked at again to say what is wrong with it.
template <bool kReach>
inline BarFault scanBars(const Bars& bars, bool positive, InterruptPoll& poll, double& reach) {
    const ConstArray<double> open = bars.open, high = bars.high, low = bars.low,
                             close = bars.close;
    const std::size_t n = open.size();
    const double floor = positive ? 0.0 : -INFINITY;
    double most = reach;
    for (std::size_t i = 0; i < n; ++i) {
        const double o = open[i], h = high[i], l = low[i], c = close[i];
        if (!barFine(o, h, l, c, floor)) {
            reach = most;
            return classifyBar(i, o, h, l, c, positive);
        }
        if (kReach) {
            const double a = std::fabs(h) > std::fabs(l) ? std::fabs(h) : std::fabs(l);
            most = a > most ? a : most;
        }
        poll();
    }
    reach = most;
    return BarFault{n, kBarFine, 0};
}

}  // namespace detail

// The first impossible bar.
inline BarFault firstBadBar(const Bars& bars, bool positive, InterruptPoll& poll) {
    double unused = 0;
    return detail::scanBars<false>(bars, positive, poll, unused);
}

// firstBadBar(), which also sets `reach` to the largest |price| of the bars
// when they are all fine.
inline BarFault firstBadBarWithReach(const Bars& bars, bool positive, InterruptPoll& poll,
                                     double& reach) {
    reach = 0;
    return detail::scanBars<true>(bars, positive, poll, reach);
}

}  // namespace vostrel

#endif
