// Signal detection on plain arrays: zig-zag legs, the trendline indicator,
// the indicator built from entry and exit conditions, and the cap on how long
// a position of an indicator series is held.
//
// Every function makes one forward pass without look-ahead: what is written
// for a bar depends only on that bar and the bars before it. Outputs come in
// already sized to the number of bars and every element is assigned, fill
// values included, so the caller may hand in uninitialised memory.
#ifndef VOSTREL_SIGNALS_ALGORITHMS_H
#define VOSTREL_SIGNALS_ALGORITHMS_H

#include <cstddef>

#include "arrays.h"
#include "interrupts.h"

namespace vostrel {

// ---------------------------------------------------------------------------
// Zig-zag pivots

// How far price p has moved from reference r, as a fraction of r or in price
// units. A missing operand gives NaN, and NaN fails every later comparison,
// which is what keeps a missing price from confirming anything.
template <bool Relative>
struct ZigZagMoves {
    static double rise(double p, double r) { return Relative ? p / r - 1 : p - r; }
    static double fall(double p, double r) { return Relative ? 1 - p / r : r - p; }
};

template <bool Relative>
inline void zigZagPass(ConstArray<double> x, ConstArray<double> t, ArrayView<int> indicator,
                       ArrayView<double> inflections, ArrayView<double> targets,
                       ArrayView<double> corrections, ArrayView<int> age,
                       InterruptPoll& poll) {
    using Moves = ZigZagMoves<Relative>;
    const std::size_t n = x.size();
    const double na = rNA();

    // Bars [0, from) hold the fill values: everything before the first
    // confirmed leg, or the whole series when no leg is ever confirmed.
    auto fill = [&](std::size_t from) {
        for (std::size_t k = 0; k < from; ++k) {
            indicator[k] = 0;
            inflections[k] = na;
            targets[k] = na;
            corrections[k] = 0.0;
            age[k] = 0;
            poll();
        }
    };

    // The anchor is the first bar with a threshold; a NaN that is not R's NA
    // counts as a threshold (it then simply never lets a move through).
    std::size_t a = 0;
    while (a < n && isRNA(t[a])) {
        ++a;
        poll();
    }
    if (a >= n) {
        fill(n);
        return;
    }

    // First leg: moves are measured from the anchor price against the
    // anchor's threshold until one of them is exceeded. Rising is tested
    // first, so it wins when a negative threshold lets both through.
    const double anchorPrice = x[a];
    const double anchorThreshold = t[a];
    int d = 0;
    std::size_t k = a + 1;
    for (; k < n; ++k) {
        poll();
        if (Moves::rise(x[k], anchorPrice) > anchorThreshold) {
            d = 1;
            break;
        }
        if (Moves::fall(x[k], anchorPrice) > anchorThreshold) {
            d = -1;
            break;
        }
    }
    if (k >= n) {
        fill(n);
        return;
    }
    fill(k);

    // State of the current leg. The threshold in force is always what
    // `targets` shows, so one variable serves both.
    double extreme = x[k];
    double limit = t[k];
    double inflection = x[k];
    int bars = 0;
    indicator[k] = d;
    inflections[k] = inflection;
    targets[k] = limit;
    corrections[k] = 0.0;
    age[k] = 0;

    for (++k; k < n; ++k) {
        const double p = x[k];
        double correction = 0.0;
        // An equal price moves the extreme to the later bar, so the leg's
        // threshold is refreshed by the most recent bar at that level.
        if (d == 1 ? p >= extreme : p <= extreme) {
            extreme = p;
            limit = t[k];
            ++bars;
        } else {
            const double s = d == 1 ? Moves::fall(p, extreme) : Moves::rise(p, extreme);
            if (s > limit) {
                d = -d;
                extreme = p;
                limit = t[k];
                inflection = p;
                bars = 0;
            } else {
                // Counter-move; a missing price lands here with a NaN size.
                correction = s;
                ++bars;
            }
        }
        indicator[k] = d;
        inflections[k] = inflection;
        targets[k] = limit;
        corrections[k] = correction;
        age[k] = bars;
        poll();
    }
}

// Alternating rising and falling legs of `prices`. A new leg is confirmed
// when the price moves against the extreme of the current leg by more than
// the threshold of the extreme bar (strictly more). `thresholds` has at least
// as many elements as `prices`; all five outputs have exactly as many.
inline void zigZag(ConstArray<double> prices, ConstArray<double> thresholds, bool relative,
                   ArrayView<int> indicator, ArrayView<double> inflections,
                   ArrayView<double> targets, ArrayView<double> corrections,
                   ArrayView<int> age, InterruptPoll& poll) {
    if (relative) {
        zigZagPass<true>(prices, thresholds, indicator, inflections, targets, corrections, age,
                         poll);
    } else {
        zigZagPass<false>(prices, thresholds, indicator, inflections, targets, corrections,
                          age, poll);
    }
}

// ---------------------------------------------------------------------------
// Trendline indicator

// Direction of the trend at each bar: 1 rising, -1 falling, 0 undecided. The
// trendline trails the extreme of the trend by the distance of the extreme
// bar; touching it flips the direction. `distances` has at least as many
// elements as `prices`; `indicator` exactly as many. Out is int or double
// (the values are -1, 0, 1 either way), so the result can be written
// straight into the vector handed back to R.
template <class Out>
inline void indicatorFromTrendline(ConstArray<double> prices, ConstArray<double> distances,
                                   ArrayView<Out> indicator, InterruptPoll& poll) {
    const std::size_t n = prices.size();
    const ConstArray<double>& x = prices;
    const ConstArray<double>& y = distances;

    // Start bar: the first with both a price and a distance (R's NA test;
    // any other NaN is taken as present).
    std::size_t s = 0;
    while (s < n && (isRNA(x[s]) || isRNA(y[s]))) {
        ++s;
        poll();
    }
    if (s + 1 >= n) {
        for (std::size_t k = 0; k < n; ++k) indicator[k] = Out(0);
        return;
    }
    for (std::size_t k = 0; k <= s; ++k) indicator[k] = Out(0);

    // Past the start bar there is no NA test: NaN fails every comparison, so
    // a missing price repeats the previous direction, and a missing distance
    // at a new extreme leaves a NaN level that blocks flips until the next
    // extreme sets a real one.
    int d = 0;
    double extreme = x[s + 1];
    double level = 0.0;
    {
        const double diff = x[s + 1] - x[s];
        if (diff > 0) d = 1;
        else if (diff < 0) d = -1;
        if (d == 1) level = extreme - y[s + 1];
        else if (d == -1) level = extreme + y[s + 1];
        indicator[s + 1] = Out(d);
    }

    for (std::size_t k = s + 2; k < n; ++k) {
        const double p = x[k];
        if (d == 1) {
            if (p >= extreme) {
                extreme = p;
                level = p - y[k];
            } else if (p <= level) {
                d = -1;
                extreme = p;
                level = p + y[k];
            }
        } else if (d == -1) {
            if (p <= extreme) {
                extreme = p;
                level = p + y[k];
            } else if (p >= level) {
                d = 1;
                extreme = p;
                level = p - y[k];
            }
        } else {
            // Undecided: the first move from one bar to the next decides.
            const double before = x[k - 1];
            if (p > before) {
                d = 1;
                extreme = p;
                level = p - y[k];
            } else if (p < before) {
                d = -1;
                extreme = p;
                level = p + y[k];
            }
        }
        indicator[k] = Out(d);
        poll();
    }
}

// ---------------------------------------------------------------------------
// Indicator from entry and exit conditions

// Position held at each bar (1 long, -1 short, 0 flat) after that bar's
// conditions. A condition is true when nonzero, so R's logical memory (where
// NA is a nonzero int) can be read as it is. The entry into the opposite side
// is tested before the exit of the current side, so a reversal never passes
// through a flat bar. `exitLong`, `enterShort` and `exitShort` have at least
// as many elements as `enterLong`; `indicator` exactly as many.
template <class Cond, class Out>
inline void constructIndicator(ConstArray<Cond> enterLong, ConstArray<Cond> exitLong,
                               ConstArray<Cond> enterShort, ConstArray<Cond> exitShort,
                               ArrayView<Out> indicator, InterruptPoll& poll) {
    const std::size_t n = enterLong.size();
    int state = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (state == 0) {
            if (enterLong[k]) state = 1;
            else if (enterShort[k]) state = -1;
        } else if (state == 1) {
            if (enterShort[k]) state = -1;
            else if (exitLong[k]) state = 0;
        } else {
            if (enterLong[k]) state = 1;
            else if (exitShort[k]) state = 0;
        }
        indicator[k] = Out(state);
        poll();
    }
}

// ---------------------------------------------------------------------------
// Trade duration cap

// Sign of an indicator value; NaN (R's NA included) has sign 0.
inline int indicatorSign(double v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Enforces minimum and maximum holding times on an indicator series, in
// place. Each stretch of bars of one sign is a position: its first `min*`
// bars are forced to its sign (a hold window), and its bars past `max*` are
// cleared to 0. A limit of 0 or less means no hold window, a negative maximum
// no cap. With `discardOverridden`, a signal that a hold window cut into is
// dropped instead of being entered late.
//
// Leading R NA values are left alone. A NaN later in the series starts a run
// of sign 0 that takes the limits of the run before it; when there is none
// (the series starts with such a run) it is given no limits at all, so it
// passes through unchanged.
inline void capTradeDuration(ArrayView<double> indicator, int minShort, int minLong,
                             int maxShort, int maxLong, bool discardOverridden,
                             InterruptPoll& poll) {
    if (minShort < 0 && minLong < 0 && maxShort < 0 && maxLong < 0) return;
    const std::size_t n = indicator.size();
    std::size_t i = 0;
    while (i < n && isRNA(indicator[i])) {
        ++i;
        poll();
    }

    // Bar counts are kept wide so that a limit near the int range cannot
    // overflow the position counter.
    long long minimum = 0;
    long long maximum = -1;
    for (;;) {
        while (i < n && indicator[i] == 0) {
            ++i;
            poll();
        }
        if (i >= n) return;
        const int s = indicatorSign(indicator[i]);
        if (s == 1) {
            minimum = minLong;
            maximum = maxLong;
        } else if (s == -1) {
            minimum = minShort;
            maximum = maxShort;
        }
        const double forcedValue = s == 1 ? 1.0 : (s == -1 ? -1.0 : 0.0);

        long long j = 1;
        if (minimum > 0) {
            bool forced = false;
            int t = s;
            while (j <= minimum && i < n) {
                t = indicatorSign(indicator[i]);
                if (t != s) {
                    indicator[i] = forcedValue;
                    forced = true;
                }
                ++i;
                ++j;
                poll();
            }
            if (forced && discardOverridden) {
                // The signal the window ran over would otherwise be entered
                // late, at whatever bar the window happened to end.
                while (i < n && indicatorSign(indicator[i]) == t) {
                    indicator[i] = 0.0;
                    ++i;
                    poll();
                }
                continue;
            }
        }

        if (maximum >= 0) {
            while (i < n && indicatorSign(indicator[i]) == s) {
                if (j > maximum) indicator[i] = 0.0;
                ++i;
                ++j;
                poll();
            }
        } else {
            while (i < n && indicatorSign(indicator[i]) == s) {
                ++i;
                poll();
            }
        }
    }
}

}  // namespace vostrel

#endif
