// backtest() after its argument checks, in one run of native code: the
// indicator's range, the bar checks, the holding-time limits, the trade
// list, each trade's levels (one value, one per trade or one per bar), the
// tick's reach, and then the ledger. The checks report what failed instead
// of throwing, so that the R layer raises the same condition that its own
// check of the argument raises. Bar numbers are 0-based.
#ifndef VOSTREL_BACKTEST_ALGORITHMS_H
#define VOSTREL_BACKTEST_ALGORITHMS_H

#include <climits>
#include <cmath>
#include <cstddef>
#include <vector>

#include "arrays.h"
#include "bar_checks_algorithms.h"
#include "interrupts.h"
#include "ledger_steps.h"
#include "signals_algorithms.h"
#include "trades_algorithms.h"

namespace vostrel {

// The holding-time limits of capTradeDuration(); `on` false for none.
struct HoldingCaps {
    bool on;
    int minShort;
    int minLong;
    int maxShort;
    int maxLong;
    bool discardOverridden;
};

// The level arguments as given: one value, one per trade or one per bar each.
struct LevelArguments {
    ConstArray<double> stopLoss;
    ConstArray<double> stopTrailing;
    ConstArray<double> profitTarget;
    ConstArray<double> maxDuration;
};

// What the plan found wrong, in the order backtest() checks it: the
// indicator, the bars, then each level in the order of LevelArguments (its
// length, then its values), then the tick. `level` is 0 .. 3 for a level's
// fault.
enum BacktestFault : int {
    kPlanOk = 0,
    kFaultIndicator = 1,  // a value that is not finite or beyond R's integers
    kFaultLevel = 2,      // a level of the wrong length or with a bad value
    kFaultTick = 3,       // the largest level is not a finite number of ticks
    kFaultBars = 4        // a bar that cannot have happened (barFine())
};

struct PlanCheck {
    int fault;
    int level;
    double price;     // of a tick fault: the largest |price| of the bars
    double distance;  // and the largest level's distance
};

// The trade list with its signals and levels, the ledger's input.
struct BacktestPlan {
    std::vector<int> entries, exits, sides, maxDuration;
    std::vector<double> weights, stopLoss, stopTrailing, profitTarget;
    // Of a plan by sign only: the position of every bar after the holding
    // limits, the target of a scaled position.
    std::vector<double> targets;

    std::size_t size() const { return entries.size(); }
    LedgerSignals signals() const {
        return LedgerSignals{view(entries),  view(exits),        view(sides),
                             view(weights),  view(stopLoss),     view(stopTrailing),
                             view(profitTarget), view(maxDuration)};
    }

private:
    template <class T>
    static ConstArray<T> view(const std::vector<T>& v) {
        return ConstArray<T>(v.data(), v.size());
    }
};

namespace detail {

// What one pass over the indicator and the bars found: whether every
// position is finite and within R's integers in magnitude, whether every
// bar can have happened (barFine()) and, when they all can, the largest
// |price| of the bars (the high or the low of a possible bar is the price
// farthest from 0).
struct InputScan {
    bool positionsFine;
    bool barsFine;
    double reach;
};

// The checks of the positions and, with `checkBars`, of the bars (every
// price above 0 with `positive`) in one pass over the five columns. The
// tests of a block of bars are combined without a branch per bar and with
// the accumulators in registers, and the interrupt poll counts the block.
// Once a bar fails, only the positions are read on: their fault is
// reported first, wherever it lies.
inline InputScan scanInputs(const Bars& bars, ConstArray<double> position, bool checkBars,
                            bool positive, InterruptPoll& poll) {
    constexpr std::size_t kBlock = 4096;
    const std::size_t n = position.size();
    const double floor = positive ? 0.0 : -INFINITY;
    const double *x = position.data(), *o = bars.open.data(), *h = bars.high.data(),
                 *l = bars.low.data(), *c = bars.close.data();
    bool barsBad = !checkBars;
    double reach = 0;
    for (std::size_t from = 0; from < n; from += kBlock) {
        const std::size_t to = n - from > kBlock ? from + kBlock : n;
        bool bad = false;
        if (!barsBad) {
            // The block's own largest |high| and |low|, apart: two short
            // chains, and variables that end before the poll (which would
            // make the compiler keep one carried across it in memory).
            bool barBad = false;
            double high = 0, low = 0;
            for (std::size_t i = from; i < to; ++i) {
                bad |= !(std::fabs(x[i]) <= INT_MAX);
                barBad |= !barFine(o[i], h[i], l[i], c[i], floor);
                const double hi = std::fabs(h[i]), lo = std::fabs(l[i]);
                high = hi > high ? hi : high;
                low = lo > low ? lo : low;
            }
            barsBad = barBad;
            const double most = high > low ? high : low;
            reach = most > reach ? most : reach;
        } else {
            for (std::size_t i = from; i < to; ++i) bad |= !(std::fabs(x[i]) <= INT_MAX);
        }
        if (bad) return InputScan{false, false, 0};
        poll(to - from);
    }
    return InputScan{true, checkBars && !barsBad, reach};
}

// A level's values: at least 0 or NA (NaN included); for the time limit
// (`whole`) whole numbers of at least 0 within R's integers.
inline bool levelValuesOk(ConstArray<double> x, bool whole) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        if (whole ? !(v >= 0 && v == std::trunc(v) && v <= INT_MAX) : v < 0) return false;
    }
    return true;
}

// One value per trade of the level `x`: one value for all, one per trade, or
// one per bar taken at each trade's signal bar (when there are as many
// values as bars, unless that is also the number of trades). False when `x`
// has none of these lengths or a bad value. A NaN switches a level off, as
// R's NA does: it is passed on as NA (a NaN trailing stop would also switch
// the fixed stop off).
template <class T>
inline bool perTradeLevels(ConstArray<double> x, bool whole, std::size_t n,
                           const std::vector<int>& entries, std::vector<T>& out) {
    const std::size_t m = entries.size(), k = x.size();
    const bool byBar = k == n && n != m && k != 1;
    if (!byBar && !(k == 1 || k == m)) return false;
    if (!levelValuesOk(x, whole)) return false;
    out.resize(m);
    for (std::size_t t = 0; t < m; ++t) {
        const double v = x[byBar ? static_cast<std::size_t>(entries[t]) : (k == 1 ? 0 : t)];
        out[t] = static_cast<T>(!whole && std::isnan(v) && !isRNA(v) ? rNA() : v);
    }
    return true;
}

// The largest |x| of the finite values of `x`, at least `reach` (>= 0): a
// value that is not finite counts as 0. Four lanes without a branch.
inline double finiteReach(ConstArray<double> x, double reach) {
    const auto size = [](double v) {
        const double a = std::fabs(v);
        return a < HUGE_VAL ? a : 0.0;
    };
    const auto most = [](double a, double b) { return a > b ? a : b; };
    const std::size_t n = x.size(), n4 = n - n % 4;
    double r0 = reach, r1 = reach, r2 = reach, r3 = reach;
    for (std::size_t i = 0; i < n4; i += 4) {
        r0 = most(size(x[i]), r0);
        r1 = most(size(x[i + 1]), r1);
        r2 = most(size(x[i + 2]), r2);
        r3 = most(size(x[i + 3]), r3);
    }
    for (std::size_t i = n4; i < n; ++i) r0 = most(size(x[i]), r0);
    return most(most(r0, r1), most(r2, r3));
}

// The largest |level| of the per-trade levels, NA ignored; 0 with none.
inline double levelReach(const std::vector<double>& v, double reach) {
    for (double x : v) {
        const double a = std::fabs(x);
        if (a > reach) reach = a;
    }
    return reach;
}

}  // namespace detail

// The largest finite |price| of the bars, 0 when there is none.
inline double barPriceReach(const Bars& bars) {
    double reach = detail::finiteReach(bars.open, 0);
    reach = detail::finiteReach(bars.high, reach);
    reach = detail::finiteReach(bars.low, reach);
    return detail::finiteReach(bars.close, reach);
}

// Whether the largest level of a price of at most `price` in magnitude,
// `distance` away, is a finite number of ticks `tick` (a tick of 0 rounds
// nothing).
inline bool tickInReach(double tick, double price, double distance) {
    return !(tick > 0) || std::isfinite(price * (1 + distance) / tick);
}

// The trade list of `indicator` (n values) after the limits `caps`, with
// each trade's side and weight (the sign and size of the indicator on its
// signal bar) and its levels from `levels`, checked in backtest()'s order:
// the indicator, with `checkBars` the bars (every price above 0 with
// `positive`), the levels and, with a tick above 0, the tick against the
// bars and the levels. Returns the first fault; `plan` is then incomplete.
// With `bySign` the trades are the runs of the sign of the indicator after
// the limits (a position scaled by its value, see scaling_algorithms.h),
// each weighted by its first value there, and `targets` holds those values.
inline PlanCheck planBacktest(const Bars& bars, bool checkBars, bool positive,
                              ConstArray<double> indicator, const HoldingCaps& caps,
                              const LevelArguments& levels, double tickSize, BacktestPlan& plan,
                              InterruptPoll& poll, bool bySign = false) {
    // Checked bars give the largest price in the same pass.
    const detail::InputScan scan = detail::scanInputs(bars, indicator, checkBars, positive, poll);
    if (!scan.positionsFine) return PlanCheck{kFaultIndicator, 0, 0, 0};
    if (checkBars && !scan.barsFine) return PlanCheck{kFaultBars, 0, 0, 0};
    double price = scan.reach;
    const std::size_t n = indicator.size();
    std::vector<int> positions;
    if (bySign) {
        plan.targets.assign(indicator.begin(), indicator.end());
        if (caps.on) {
            capTradeDuration(ArrayView<double>(plan.targets.data(), n), caps.minShort,
                             caps.minLong, caps.maxShort, caps.maxLong, caps.discardOverridden,
                             poll);
        }
        std::vector<double> signs(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double v = plan.targets[i];
            signs[i] = v > 0 ? 1 : (v < 0 ? -1 : 0);
        }
        tradesFromIndicator(ConstArray<double>(signs.data(), n), plan.entries, plan.exits,
                            positions);
    } else if (caps.on) {
        std::vector<double> capped(indicator.begin(), indicator.end());
        capTradeDuration(ArrayView<double>(capped.data(), n), caps.minShort, caps.minLong,
                         caps.maxShort, caps.maxLong, caps.discardOverridden, poll);
        tradesFromIndicator(ConstArray<double>(capped.data(), n), plan.entries, plan.exits,
                            positions);
    } else {
        tradesFromIndicator(indicator, plan.entries, plan.exits, positions);
    }
    const std::size_t m = plan.size();
    plan.sides.resize(m);
    plan.weights.resize(m);
    for (std::size_t t = 0; t < m; ++t) {
        const double v = indicator[static_cast<std::size_t>(plan.entries[t])];
        plan.sides[t] = v > 0 ? 1 : (v < 0 ? -1 : 0);
        plan.weights[t] = std::fabs(v);
    }
    if (bySign) {
        for (std::size_t t = 0; t < m; ++t) {
            const double v = plan.targets[static_cast<std::size_t>(plan.entries[t])];
            plan.sides[t] = v > 0 ? 1 : -1;
            plan.weights[t] = std::fabs(v);
        }
    }
    if (!detail::perTradeLevels(levels.stopLoss, false, n, plan.entries, plan.stopLoss)) {
        return PlanCheck{kFaultLevel, 0, 0, 0};
    }
    if (!detail::perTradeLevels(levels.stopTrailing, false, n, plan.entries,
                                plan.stopTrailing)) {
        return PlanCheck{kFaultLevel, 1, 0, 0};
    }
    if (!detail::perTradeLevels(levels.profitTarget, false, n, plan.entries,
                                plan.profitTarget)) {
        return PlanCheck{kFaultLevel, 2, 0, 0};
    }
    if (!detail::perTradeLevels(levels.maxDuration, true, n, plan.entries, plan.maxDuration)) {
        return PlanCheck{kFaultLevel, 3, 0, 0};
    }
    if (tickSize > 0) {
        double distance = detail::levelReach(plan.stopLoss, 0);
        distance = detail::levelReach(plan.stopTrailing, distance);
        distance = detail::levelReach(plan.profitTarget, distance);
        if (!checkBars) price = barPriceReach(bars);
        if (!tickInReach(tickSize, price, distance)) {
            return PlanCheck{kFaultTick, 0, price, distance};
        }
    }
    return PlanCheck{kPlanOk, 0, 0, 0};
}

// The label of a trade's exit among the reason codes 0 .. kExitSessionClose
// and, for code 0 (the end of its window), why the window ended: at the
// trade list's exit bar `planned` the indicator no longer holds the
// position of the signal bar (kWindowSignal), or it still does because the
// data end there (kWindowEndOfData) or a holding-time limit ended it
// (kWindowHoldingLimit). Labels are numbered codes first, then these three.
enum WindowLabel : int {
    kWindowSignal = kExitSessionClose + 1,
    kWindowEndOfData,
    kWindowHoldingLimit,
    kLabelCount
};

inline int exitLabel(int reason, ConstArray<double> indicator, int signal, int planned) {
    if (reason != kExitWindowEnd) return reason;
    const std::size_t last = indicator.size() - 1;
    if (indicator[static_cast<std::size_t>(signal)] !=
        indicator[static_cast<std::size_t>(planned)]) {
        return kWindowSignal;
    }
    return static_cast<std::size_t>(planned) < last ? kWindowHoldingLimit : kWindowEndOfData;
}

}  // namespace vostrel

#endif
