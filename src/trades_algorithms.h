// Trade simulation on plain arrays: trade lists from an indicator series, the
// bar-by-bar exit simulation of a trade, the same over a whole trade list, and
// per-bar returns of a trade list. Bar numbers are 0-based throughout; the
// callers have checked every bar index against the series, so nothing here
// tests bounds.
#ifndef VOSTREL_TRADES_ALGORITHMS_H
#define VOSTREL_TRADES_ALGORITHMS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "arrays.h"
#include "interrupts.h"

// The bar paths below run once per bar of every trade, in the innermost
// loop of the ledger and of the batch of level sets; at their size the
// compiler would otherwise call them out of line, a call per bar. Forced
// inline where the compiler supports it.
#if defined(__GNUC__) || defined(__clang__)
#define VOSTREL_HOT_INLINE inline __attribute__((always_inline))
#else
#define VOSTREL_HOT_INLINE inline
#endif

namespace vostrel {

// ---------------------------------------------------------------------------
// Trades from an indicator

// The position a trade holds for an indicator value: truncated toward zero.
// Spelt out because a float-to-int conversion of NaN or of a value beyond the
// int range is undefined behaviour in C++, and R expects its integer NA there.
inline std::int32_t positionValue(double x) {
    if (std::isnan(x)) return kIntNA;
    const double t = std::trunc(x);
    if (t < -2147483648.0 || t > 2147483647.0) return kIntNA;
    return static_cast<std::int32_t>(t);
}

// Every run of equal nonzero values becomes one trade that opens on the first
// bar of the run and closes on the first bar after it; a trade still open at
// the end closes on the last bar. The last bar never opens a trade. NaN is
// unequal to everything, itself included, so each NaN bar after the start is
// a one-bar trade of its own (position NA); leading R NAs are skipped.
// The outputs are appended to and must be passed empty.
inline void tradesFromIndicator(ConstArray<double> indicator, std::vector<int>& entries,
                                std::vector<int>& exits, std::vector<int>& positions) {
    const std::size_t n = indicator.size();
    if (n > 1) {
        const std::size_t last = n - 1;
        std::size_t s = 0;
        while (s < last && isRNA(indicator[s])) ++s;
        if (s < last) {
            // NaN counts as nonzero: `x != 0` is true for it.
            if (indicator[s] != 0) {
                entries.push_back(static_cast<int>(s));
                positions.push_back(positionValue(indicator[s]));
            }
            for (std::size_t i = s + 1; i < last; ++i) {
                const double prev = indicator[i - 1];
                const double cur = indicator[i];
                if (prev == cur) continue;
                if (prev != 0) exits.push_back(static_cast<int>(i));
                if (cur != 0) {
                    entries.push_back(static_cast<int>(i));
                    positions.push_back(positionValue(cur));
                }
            }
        }
        if (entries.size() > exits.size()) exits.push_back(static_cast<int>(last));
    }
}

// ---------------------------------------------------------------------------
// Single-trade exit simulation

// Why a trade closed. Apart from the window end and the duration limit the
// code is 1 + 4 * kind + point: kind 0 stop loss, 1 trailing stop, 2 profit
// target; point 0 open, 1 high, 2 low, 3 close.
enum ExitReason : int {
    kExitWindowEnd = 0,
    kStopOpen = 1,
    kStopHigh = 2,
    kStopLow = 3,
    kStopClose = 4,
    kTrailingOpen = 5,
    kTrailingHigh = 6,
    kTrailingLow = 7,
    kTrailingClose = 8,
    kTargetOpen = 9,
    kTargetHigh = 10,
    kTargetLow = 11,
    kTargetClose = 12,
    kMaxDuration = 13
};

// Running extremes must survive a missing price: when exactly one operand is
// NaN the number wins, so lows of 95, NaN, 99 keep 95 as the minimum. Only
// two NaNs give NaN (a NaN entry price with nothing but NaN after it).
inline double lower(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? a : b;
}
inline double higher(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a > b ? a : b;
}

// A count of ticks rounded to the nearest whole number, halves away from
// zero, where the halves are those of the decimal prices: a tick count is
// the quotient of two binary floats, so the decimal half 579.5 (5.795 on a
// tick of 0.01) may arrive as 579.4999999999999. A count within
// min(8 eps |x|, 1e-6) of a half is taken as that half. Below 2^52 in
// magnitude the truncated value is exact in an int64 and so is x minus it;
// larger magnitudes are whole already and, with NaN, go to std::round().
// copysign keeps the sign, -0 included.
inline double roundHalfAway(double x) {
    if (!(std::fabs(x) < 4503599627370496.0)) return std::round(x);
    const double t = static_cast<double>(static_cast<std::int64_t>(x));
    const double f = x - t;
    const double slack = 8 * 2.220446049250313e-16 * std::fabs(x);
    const double half = 0.5 - (slack < 1e-6 ? slack : 1e-6);
    // Selects rather than branches: which way a level rounds is a coin toss.
    const double up = f >= half ? 1.0 : 0.0;
    const double down = f <= -half ? 1.0 : 0.0;
    return std::copysign(t + up - down, x);
}

// The grid a trade's levels are snapped to, worked out once per tick. A
// tick that is a short decimal (0.01, 0.25, 1/64, 5) is held as the whole
// number `whole` over the power of ten `scale` (0.01 as 1 / 100, 0.25 as
// 25 / 100), so that a level of k ticks is (k * whole) / scale: the one
// rounding of that division gives the double nearest the decimal price,
// the same double as the price printed in the bars. k * tick would carry
// the tick's own binary error into the product (1254 * 0.01 is a hair above
// 12.54). A tick with no such form (1e-12 / 3) has scale 0 and gives
// k * size. A size of 0 leaves levels unrounded; NaN gives NaN levels.
struct TickGrid {
    double size;   // |tick|
    double whole;  // size * scale, a whole number of at least 1
    double scale;  // the smallest 10^d, d = 0 .. 9, that makes size * scale whole; or 0
};

inline TickGrid tickGrid(double tickSize) {
    TickGrid g{std::fabs(tickSize), 0, 0};
    double scale = 1;
    for (int d = 0; d <= 9; ++d, scale *= 10) {
        const double v = g.size * scale;
        const double whole = std::round(v);
        if (whole >= 1 && std::fabs(v - whole) <= 4 * 2.220446049250313e-16 * whole) {
            g.whole = whole;
            g.scale = scale;
            break;
        }
    }
    return g;
}

// A stop or target level: `distance` away from the price (1 + distance
// times the price: -0.05 is a level 5 % below a positive price), snapped to
// the nearest tick of the grid, halves away from zero, in exactly this
// order of operations so that results are reproducible to the bit. With
// `mirror` a negative price takes the distance the other way (1 - distance),
// so that a level meant below the price stays below it: the ledger's rule;
// the trade simulations keep the factor as it is. A size of 0 means the
// instrument is not rounded, and the level is the product itself (dividing
// by 0 would turn every level into NaN and silently switch the stops off).
inline double tradeLevel(double distance, double price, const TickGrid& grid, bool mirror) {
    const double factor = mirror && price < 0 ? 1 - distance : 1 + distance;
    const double product = factor * price;
    if (grid.size == 0) return product;
    const double k = roundHalfAway(product / grid.size);
    return grid.scale > 0 ? k * grid.whole / grid.scale : k * grid.size;
}

// The levels `distance` away from each of `prices` on one grid, as the
// trades set them: for the plots, which draw the levels of a trade. `out`
// has the length of `prices`.
inline void tradeLevels(double distance, ConstArray<double> prices, double tickSize,
                        bool mirror, ArrayView<double> out) {
    const TickGrid grid = tickGrid(tickSize);
    for (std::size_t i = 0; i < prices.size(); ++i) {
        out[i] = tradeLevel(distance, prices[i], grid, mirror);
    }
}

// What one trade is told to do. R's NA (only) in a level switches it off;
// the signs of the levels are ignored. maxDuration <= 0 means no limit.
struct TradeSettings {
    bool isShort;
    double stopLoss;
    double stopTrailing;
    double profitTarget;
    int maxDuration;
};

// The eight results of one simulated trade.
struct TradeOutcome {
    int exitIndex;
    double exitPrice;
    int exitReason;
    double gain;
    double minPrice;
    double maxPrice;
    double mae;
    double mfe;
};

namespace detail {

// Levels and extremes of one trade while it runs. A trade may hold a fixed
// stop, a trailing stop or both; with both, the one nearer the price is the
// one that fires.
struct TradeState {
    bool fixed;         // a stop stays at its entry level
    bool trailing;      // a stop follows the best price
    bool targetActive;
    bool mirror;        // levels of a negative price mirror their distance
    double trailFraction;  // |stopTrailing|
    TickGrid grid;
    double stop;           // the fixed stop's level
    double trail;          // the trailing stop's level
    double target;
    double lowest;
    double highest;
};

// The stop a long trade meets first: the higher level. A tie goes to the
// fixed stop. False when the trade has no stop.
inline bool longStop(const TradeState& st, double& level, bool& trailingStop) {
    if (st.trailing && !(st.fixed && st.stop >= st.trail)) {
        level = st.trail;
        trailingStop = true;
        return true;
    }
    level = st.stop;
    trailingStop = false;
    return st.fixed;
}

// The stop a short trade meets first: the lower level; a tie goes to the
// fixed stop.
inline bool shortStop(const TradeState& st, double& level, bool& trailingStop) {
    if (st.trailing && !(st.fixed && st.stop <= st.trail)) {
        level = st.trail;
        trailingStop = true;
        return true;
    }
    level = st.stop;
    trailingStop = false;
    return st.fixed;
}

// An exit at the open (a gap through a level): the open is the one price of
// the bar the trade saw.
inline bool exitAtOpen(TradeState& st, int code, double o, double& price, int& reason) {
    price = o;
    reason = code;
    st.lowest = lower(st.lowest, o);
    st.highest = higher(st.highest, o);
    return true;
}

// The close of a bar that nothing closed inside: a stop or target that the
// close has reached (judged by the caller for its side), then the duration
// limit. A trailing stop gets here when this bar's favourable extreme moved
// it past the close; a fixed stop or a target only when a high or low is
// missing or the close lies outside the bar's range. The extremes already
// hold the whole bar.
inline bool exitAtClose(bool stopReached, bool trailingStop, bool targetReached, double c,
                        int i, int entryBar, int maxDuration, double& price, int& reason) {
    if (stopReached) {
        reason = trailingStop ? kTrailingClose : kStopClose;
    } else if (targetReached) {
        reason = kTargetClose;
    } else if (maxDuration > 0 && i - entryBar == maxDuration) {
        reason = kMaxDuration;
    } else {
        return false;
    }
    price = c;
    return true;
}

// Path inside a long bar: open, low, high, close. Returns true when the trade
// closed on bar i, with its exit price and reason, and the extremes in `st`
// finished as that exit point implies. Every level fills by one rule: at the
// open when the open is already past it (a gap, the entry bar's own open
// included, where a level that the rounding put past the entry price
// fills), at the level when the bar's range reaches it, and not otherwise;
// so on a bar whose open lies in its range no fill leaves the bar's range.
// `fromOpen`: the trade was entered at this bar's open, whose price set the
// trailing stop already, so the open does not move it again.
VOSTREL_HOT_INLINE bool longBarAt(TradeState& st, double o, double h, double l, double c,
                                  int i, int entryBar, int maxDuration, bool fromOpen,
                                  double& price, int& reason) {
    double stop = 0;
    bool trailingStop = false;
    if (longStop(st, stop, trailingStop) && stop >= o) {
        return exitAtOpen(st, trailingStop ? kTrailingOpen : kStopOpen, o, price, reason);
    }
    if (st.targetActive && o >= st.target) {
        return exitAtOpen(st, kTargetOpen, o, price, reason);
    }
    // Strict: an open equal to the highest price leaves the stop alone.
    if (!fromOpen && st.trailing && o > st.highest) {
        st.highest = o;
        st.trail = tradeLevel(-st.trailFraction, o, st.grid, st.mirror);
        // A tick coarser than the distance can set the stop at the open or
        // above it: the open is then past it.
        if (longStop(st, stop, trailingStop) && stop >= o) {
            return exitAtOpen(st, kTrailingOpen, o, price, reason);
        }
    }
    if (longStop(st, stop, trailingStop) && stop >= l) {
        price = stop;
        if (trailingStop) {
            // The low came before the high on the bar's path, so the high
            // was never reached while the trade was open.
            reason = kTrailingLow;
            st.lowest = lower(stop, st.lowest);
        } else {
            reason = kStopLow;
            st.lowest = lower(st.lowest, stop);
            st.highest = higher(st.highest, h);
        }
        return true;
    }
    if (st.targetActive && h >= st.target) {
        price = st.target;
        reason = kTargetHigh;
        st.lowest = lower(st.lowest, l);
        st.highest = higher(st.highest, st.target);
        return true;
    }
    if (st.trailing && h > st.highest) {
        st.trail = tradeLevel(-st.trailFraction, h, st.grid, st.mirror);
    }
    st.lowest = lower(st.lowest, l);
    st.highest = higher(st.highest, h);
    const bool stopReached = longStop(st, stop, trailingStop) && stop >= c;
    return exitAtClose(stopReached, trailingStop, st.targetActive && c >= st.target, c, i,
                       entryBar, maxDuration, price, reason);
}

VOSTREL_HOT_INLINE bool longBar(TradeState& st, const Bars& bars, int i, int entryBar,
                                int maxDuration, bool fromOpen, double& price, int& reason) {
    const std::size_t k = static_cast<std::size_t>(i);
    return longBarAt(st, bars.open[k], bars.high[k], bars.low[k], bars.close[k], i, entryBar,
                     maxDuration, fromOpen, price, reason);
}

// Path inside a short bar: open, high, low, close; the same rule for fills.
VOSTREL_HOT_INLINE bool shortBarAt(TradeState& st, double o, double h, double l, double c,
                                   int i, int entryBar, int maxDuration, bool fromOpen,
                                   double& price, int& reason) {
    double stop = 0;
    bool trailingStop = false;
    if (shortStop(st, stop, trailingStop) && o >= stop) {
        return exitAtOpen(st, trailingStop ? kTrailingOpen : kStopOpen, o, price, reason);
    }
    if (st.targetActive && o <= st.target) {
        return exitAtOpen(st, kTargetOpen, o, price, reason);
    }
    // Inclusive: an open equal to the lowest price recomputes the same
    // level.
    if (!fromOpen && st.trailing && o <= st.lowest) {
        st.lowest = o;
        st.trail = tradeLevel(st.trailFraction, o, st.grid, st.mirror);
        if (shortStop(st, stop, trailingStop) && o >= stop) {
            return exitAtOpen(st, kTrailingOpen, o, price, reason);
        }
    }
    if (shortStop(st, stop, trailingStop) && h >= stop) {
        price = stop;
        if (trailingStop) {
            // The high came before the low, which the trade never saw.
            reason = kTrailingHigh;
            st.highest = higher(stop, st.highest);
        } else {
            reason = kStopHigh;
            st.lowest = lower(st.lowest, l);
            st.highest = higher(st.highest, stop);
        }
        return true;
    }
    if (st.targetActive && l <= st.target) {
        price = st.target;
        reason = kTargetLow;
        st.lowest = lower(st.lowest, st.target);
        st.highest = higher(st.highest, h);
        return true;
    }
    if (st.trailing && st.lowest > l) {
        st.trail = tradeLevel(st.trailFraction, l, st.grid, st.mirror);
    }
    st.lowest = lower(st.lowest, l);
    st.highest = higher(st.highest, h);
    const bool stopReached = shortStop(st, stop, trailingStop) && c >= stop;
    return exitAtClose(stopReached, trailingStop, st.targetActive && c <= st.target, c, i,
                       entryBar, maxDuration, price, reason);
}

VOSTREL_HOT_INLINE bool shortBar(TradeState& st, const Bars& bars, int i, int entryBar,
                                 int maxDuration, bool fromOpen, double& price, int& reason) {
    const std::size_t k = static_cast<std::size_t>(i);
    return shortBarAt(st, bars.open[k], bars.high[k], bars.low[k], bars.close[k], i, entryBar,
                      maxDuration, fromOpen, price, reason);
}

// The rest of bar i after an entry order filled inside it at `fill`, played
// from the fill on along the bar's fixed path (open, the extreme against the
// trade, the one in its favour, close). A limit fills on the way to the
// extreme against the trade, so the rest of that leg, the other extreme and
// the close follow; a stop order fills on the way to the favourable
// extreme, after the adverse one, which the trade never saw. Either rest is
// a bar that opens at the fill, as a trade entered at that open plays it.
inline bool playFillBar(TradeState& st, const Bars& bars, bool isShort, bool limit, double fill,
                        int i, int maxDuration, double& price, int& reason) {
    const std::size_t k = static_cast<std::size_t>(i);
    const double h = bars.high[k], l = bars.low[k], c = bars.close[k];
    if (isShort) {
        return shortBarAt(st, fill, limit ? h : fill, l, c, i, i, maxDuration, true, price,
                          reason);
    }
    return longBarAt(st, fill, h, limit ? l : fill, c, i, i, maxDuration, true, price, reason);
}

// The levels and extremes of a trade entered at `entry`. `ledger` selects the
// ledger's rules: a stop loss stays active beside a trailing stop, and the
// levels of a negative price mirror their distance (see tradeLevel()).
// Without it the trailing stop replaces the stop loss and the factors stay
// as they are, as the trade simulations have them.
// The grid is that of the tick, worked out once by a caller that opens many
// trades on one tick.
inline TradeState openTrade(const TradeSettings& s, double entry, const TickGrid& grid,
                            bool ledger) {
    TradeState st;
    st.grid = grid;
    st.mirror = ledger;
    st.trailing = !isRNA(s.stopTrailing);
    st.fixed = !isRNA(s.stopLoss) && (ledger || !st.trailing);
    st.targetActive = !isRNA(s.profitTarget);
    st.trailFraction = std::fabs(s.stopTrailing);
    st.stop = 0;
    st.trail = 0;
    st.target = 0;
    // Distances toward the losing side for the stops, the winning side for
    // the target.
    const double against = s.isShort ? 1 : -1;
    if (st.fixed) {
        st.stop = tradeLevel(against * std::fabs(s.stopLoss), entry, st.grid, st.mirror);
    }
    if (st.trailing) {
        st.trail = tradeLevel(against * st.trailFraction, entry, st.grid, st.mirror);
    }
    if (st.targetActive) {
        st.target = tradeLevel(-against * std::fabs(s.profitTarget), entry, st.grid, st.mirror);
    }
    st.lowest = entry;
    st.highest = entry;
    return st;
}

inline TradeState openTrade(const TradeSettings& s, double entry, double tickSize,
                            bool ledger) {
    return openTrade(s, entry, tickGrid(tickSize), ledger);
}

// Plays an open trade through the bars `first` to `last` (bar `first` entered
// at its open when `fromOpen`). True when a stop, the target or the duration
// limit closed it, with the bar, the price and the reason.
// One loop per side, so that the side is not tested on every bar.
template <bool isShort>
inline bool playSide(TradeState& st, const Bars& bars, int first, int last, int entryBar,
                     int maxDuration, bool fromOpen, int& index, double& price, int& reason) {
    for (int i = first; i <= last; ++i) {
        const bool entered = fromOpen && i == first;
        const bool closed =
            isShort ? shortBar(st, bars, i, entryBar, maxDuration, entered, price, reason)
                    : longBar(st, bars, i, entryBar, maxDuration, entered, price, reason);
        if (closed) {
            index = i;
            return true;
        }
    }
    return false;
}

inline bool playTrade(TradeState& st, const Bars& bars, bool isShort, int first, int last,
                      int entryBar, int maxDuration, bool fromOpen, int& index, double& price,
                      int& reason) {
    return isShort ? playSide<true>(st, bars, first, last, entryBar, maxDuration, fromOpen,
                                    index, price, reason)
                   : playSide<false>(st, bars, first, last, entryBar, maxDuration, fromOpen,
                                     index, price, reason);
}

// The outcome of a trade entered at `entry` that closed on bar `index` at
// `price`, with the extremes it saw.
inline TradeOutcome finishTrade(const TradeState& st, bool isShort, double entry, int index,
                                double price, int reason) {
    TradeOutcome r;
    r.exitIndex = index;
    r.exitPrice = price;
    r.exitReason = reason;
    r.minPrice = st.lowest;
    r.maxPrice = st.highest;
    if (isShort) {
        r.gain = 1 - price / entry;
        r.mae = 1 - st.highest / entry;
        r.mfe = 1 - st.lowest / entry;
    } else {
        r.gain = price / entry - 1;
        r.mae = st.lowest / entry - 1;
        r.mfe = st.highest / entry - 1;
    }
    return r;
}

}  // namespace detail

// Plays one trade through the bars after its entry. The trade opens at
// close[entryBar] and runs over the bars entryBar + 1 to exitBar (its window)
// until a stop, the target or the duration limit closes it, or else closes at
// close[exitBar]. A window that is empty (exitBar <= entryBar) closes the
// trade at once at close[exitBar].
//
// Within a bar the price is taken to move from the open first to the extreme
// against the position, then to the extreme in its favour, then to the close:
// a level that the open has already passed fills at the open (a gap), one
// crossed inside the bar fills at the level.
//
// NA (R's NA only) in a level switches it off; their signs are ignored. A
// trailing stop replaces the fixed one. Reads close[entryBar], all four
// prices of the bars in the window and close[exitBar].
inline TradeOutcome processTrade(const Bars& bars, int entryBar, int exitBar,
                                 const TradeSettings& s, double tickSize) {
    const double entry = bars.close[static_cast<std::size_t>(entryBar)];
    detail::TradeState st = detail::openTrade(s, entry, tickSize, false);
    int index = exitBar;
    double price = bars.close[static_cast<std::size_t>(exitBar)];
    int reason = kExitWindowEnd;
    if (!detail::playTrade(st, bars, s.isShort, entryBar + 1, exitBar, entryBar,
                           s.maxDuration, false, index, price, reason)) {
        index = exitBar;
        price = bars.close[static_cast<std::size_t>(exitBar)];
        reason = kExitWindowEnd;
    }
    return detail::finishTrade(st, s.isShort, entry, index, price, reason);
}

// The settings of a trade from its position (< 0 short, R's integer NA
// included; anything else long) and its levels.
inline TradeSettings tradeSettings(int position, double stopLoss, double stopTrailing,
                                   double profitTarget, int maxDuration) {
    TradeSettings s;
    s.isShort = position < 0;
    s.stopLoss = stopLoss;
    s.stopTrailing = stopTrailing;
    s.profitTarget = profitTarget;
    s.maxDuration = maxDuration;
    return s;
}

// ---------------------------------------------------------------------------
// Batch trade processing

// A trade list, element t of every array describing trade t; 0-based bars.
struct TradeList {
    ConstArray<int> entries;
    ConstArray<int> exits;
    ConstArray<int> positions;
    ConstArray<double> stopLoss;
    ConstArray<double> stopTrailing;
    ConstArray<double> profitTarget;
    ConstArray<int> maxDuration;
};

// Where processTrades writes the outcome of trade t: element t of each.
struct TradeColumns {
    ArrayView<int> exitIndices;
    ArrayView<double> exitPrices;
    ArrayView<double> gains;
    ArrayView<double> minPrices;
    ArrayView<double> maxPrices;
    ArrayView<double> maes;
    ArrayView<double> mfes;
    ArrayView<int> exitReasons;
};

// Simulates every trade of a list against one set of bars. Every array of
// `trades` holds at least entries.size() elements, every output exactly
// that many. Trades are independent, whether or not they overlap.
inline void processTrades(const Bars& bars, const TradeList& trades, double tickSize,
                          const TradeColumns& out, InterruptPoll& poll) {
    const std::size_t m = trades.entries.size();
    for (std::size_t t = 0; t < m; ++t) {
        const TradeSettings s =
            tradeSettings(trades.positions[t], trades.stopLoss[t], trades.stopTrailing[t],
                          trades.profitTarget[t], trades.maxDuration[t]);
        const TradeOutcome r = processTrade(bars, trades.entries[t], trades.exits[t], s, tickSize);
        out.exitIndices[t] = r.exitIndex;
        out.exitPrices[t] = r.exitPrice;
        out.exitReasons[t] = r.exitReason;
        out.gains[t] = r.gain;
        out.minPrices[t] = r.minPrice;
        out.maxPrices[t] = r.maxPrice;
        out.maes[t] = r.mae;
        out.mfes[t] = r.mfe;
        const int span = trades.exits[t] - trades.entries[t];
        poll(span > 0 ? static_cast<std::size_t>(span) + 1 : 1);
    }
}

// ---------------------------------------------------------------------------
// Trade returns

// Per-bar returns of a trade list: each bar after a trade's entry earns the
// change of `prices` against the bar before, times the position; the exit bar
// earns the change up to the trade's own exit price, so a stop or target fill
// is credited at the price actually obtained. Values are assigned, not added:
// where trades share a bar the later trade in the list decides it (the exit
// bar of a reversal carries the closing trade's return). Bars no trade writes
// are 0. `returns` has the length of `prices`; every exit lies in 1 .. n-1
// and every entry in 0 .. n-1 (checked by the caller).
inline void calculateReturns(ConstArray<double> prices, ConstArray<int> entries,
                             ConstArray<int> exits, ConstArray<int> positions,
                             ConstArray<double> exitPrices, bool absolute,
                             ArrayView<double> returns, InterruptPoll& poll) {
    const std::size_t n = prices.size();
    for (std::size_t j = 0; j < n; ++j) returns[j] = 0.0;
    const std::size_t m = entries.size();
    for (std::size_t t = 0; t < m; ++t) {
        const long e = entries[t];
        const long x = exits[t];
        const double p = static_cast<double>(positions[t]);
        const std::size_t xi = static_cast<std::size_t>(x);
        if (absolute) {
            for (long j = e + 1; j < x; ++j) {
                const std::size_t k = static_cast<std::size_t>(j);
                returns[k] = (prices[k] - prices[k - 1]) * p;
            }
            returns[xi] = (exitPrices[t] - prices[xi - 1]) * p;
        } else {
            for (long j = e + 1; j < x; ++j) {
                const std::size_t k = static_cast<std::size_t>(j);
                returns[k] = (prices[k] / prices[k - 1] - 1) * p;
            }
            returns[xi] = (exitPrices[t] / prices[xi - 1] - 1) * p;
        }
        poll(x > e ? static_cast<std::size_t>(x - e) : 1);
    }
}

}  // namespace vostrel

#endif
