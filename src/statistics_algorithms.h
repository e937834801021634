// The statistics of a backtest, written once: the table of their names,
// directions and types, and the arithmetic that computes them from plain
// arrays. backtest_stats() (and so the portfolio's statistics) and the batch
// of level sets both call computeStatistics(), the first from a backtest's
// per-bar series and the second from the bars as its ledger writes them,
// both through BarStatistics, so that a sweep row and a backtest agree bit
// for bit.
//
// Each figure follows R's arithmetic step for step: the sums, means and the
// variance accumulate in long double in the order R's summary.c and cov.c do,
// the median is R's (the mean of the two middle values for an even count),
// the powers go through rPow() as R_pow() does, and a missing value gives NA
// where R's functions give NA. Where long double is plain double R does the
// same in double, and so does this.
#ifndef VOSTREL_STATISTICS_ALGORITHMS_H
#define VOSTREL_STATISTICS_ALGORITHMS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "arrays.h"

namespace vostrel {

// One statistic: its column name, whether lower values are better (sweeps
// sort by it, plots turn their colour scale by it) and whether R holds it
// as an integer. A new statistic is added here and computed in
// computeStatistics().
struct StatisticSpec {
    const char* name;
    bool lowerBetter;
    bool integer;
};

enum StatisticIndex {
    kTrades, kLongTrades, kShortTrades, kWinRate, kAvgGain, kMedianGain, kProfitFactor,
    kTotalReturn, kAnnualReturn, kAnnualVolatility, kSharpe, kMaxDrawdown, kExposure,
    kAvgBars, kSortino, kCalmar, kUlcerIndex, kAvgWin, kAvgLoss, kExpectancy,
    kMaxConsecutiveLosses, kLongestDrawdownBars, kFees, kTurnover, kStatisticCount
};

// The columns of backtest_stats(), in their order.
inline constexpr StatisticSpec kStatistics[kStatisticCount] = {
    {"trades", false, true},
    {"long_trades", false, true},
    {"short_trades", false, true},
    {"win_rate", false, false},
    {"avg_gain", false, false},
    {"median_gain", false, false},
    {"profit_factor", false, false},
    {"total_return", false, false},
    {"annual_return", false, false},
    {"annual_volatility", true, false},
    {"sharpe", false, false},
    {"max_drawdown", true, false},
    {"exposure", false, false},
    {"avg_bars", false, false},
    {"sortino", false, false},
    {"calmar", false, false},
    {"ulcer_index", true, false},
    {"avg_win", false, false},
    {"avg_loss", false, false},
    {"expectancy", false, false},
    {"max_consecutive_losses", true, true},
    {"longest_drawdown_bars", true, true},
    {"fees", true, false},
    {"turnover", true, false},
};

// The trades, one element per trade. `sides`, `bars`, `fees` and the
// account's columns (`units`, `entryFill`, `exitFill`) may be empty when a
// backtest made by hand lacks them.
struct StatisticsTrades {
    ConstArray<double> gains;  // the return of each trade, net of fees
    ConstArray<double> pnl;    // what the account made on it, in money
    ConstArray<double> sides;  // the position: above 0 long, below 0 short
    ConstArray<int> bars;      // the bars it was held
    ConstArray<double> fees;
    ConstArray<double> units;
    ConstArray<double> entryFill;
    ConstArray<double> exitFill;
};

// The account, one element per bar. `riskFree` is empty (no risk-free
// return), one value for every bar or one per bar, in the unit of `returns`.
struct StatisticsBars {
    ConstArray<double> returns;
    ConstArray<double> equity;
    ConstArray<double> drawdown;
    ConstArray<double> riskFree;
};

struct StatisticsOptions {
    bool relative;
    double capital;
    bool annualise;          // false: no bars a year, per-bar ratios
    double periodsPerYear;
    bool feesGiven;          // true: `fees` is the total, else the trades' sum
    double fees;
    bool account;            // false: the trades lack the account's columns
    double na;               // the value written for a figure R gives as NA
};

namespace stats {

// The fields of an x87 extended long double (64 significand bits with the
// leading one, a 15-bit biased exponent and the sign), where long double is
// that format.
constexpr bool kExtendedLongDouble = std::numeric_limits<long double>::digits == 64 &&
                                     std::numeric_limits<long double>::max_exponent == 16384 &&
                                     std::numeric_limits<long double>::radix == 2;

struct Extended {
    std::uint64_t significand;
    int exponent;  // biased; 0 for zero and subnormals
    bool negative;
};

inline Extended unpack(long double x) {
    unsigned char bytes[sizeof(long double)];
    std::memcpy(bytes, &x, sizeof x);
    Extended e;
    std::uint16_t top;
    std::memcpy(&e.significand, bytes, 8);
    std::memcpy(&top, bytes + 8, 2);
    e.exponent = top & 0x7fff;
    e.negative = (top >> 15) != 0;
    return e;
}

inline long double pack(std::uint64_t significand, int exponent, bool negative) {
    unsigned char bytes[sizeof(long double)] = {};
    const std::uint16_t top =
        static_cast<std::uint16_t>(exponent | (negative ? 0x8000 : 0));
    std::memcpy(bytes, &significand, 8);
    std::memcpy(bytes + 8, &top, 2);
    long double x;
    std::memcpy(&x, bytes, sizeof x);
    return x;
}

// `count` additions of `c` to `s` in long double, exactly as the loop
// `for (...) s += c` rounds them. While s stays within one binade, every
// addition rounds to the same multiple of its ulp (a tie rounds to even,
// which after one step is again the same multiple), so a whole run of them
// is one multiplication in integers. The steps that leave a binade, a tie on
// an odd significand, zero, subnormal and non-finite values, and a c not
// far below s are added one by one, as are short runs and every run where
// long double is not the x87 format. Long flat stretches of an account add
// the same terms to every sum of the statistics.
inline void addRepeated(long double& s, long double c, std::size_t count) {
    if (!kExtendedLongDouble || count < 8) {
        for (; count > 0; --count) s += c;
        return;
    }
    if (c == 0) {
        // The first addition may turn -0 into +0; the others change nothing.
        s += c;
        return;
    }
    constexpr std::uint64_t top = ~std::uint64_t{0};
    constexpr std::uint64_t bottom = std::uint64_t{1} << 63;
    while (count > 0) {
        const Extended x = unpack(s);
        const Extended y = unpack(c);
        // In units of the ulp of s: |c| is y.significand / 2^shift.
        const int shift = x.exponent - y.exponent;
        if (!std::isfinite(s) || !std::isfinite(c) || x.exponent == 0 || y.exponent == 0 ||
            shift < 3) {
            s += c;
            --count;
            continue;
        }
        // Below half a unit every addition rounds back to s.
        if (shift > 64) return;
        std::uint64_t whole = 0, rest = y.significand, half = bottom;
        if (shift < 64) {
            whole = y.significand >> shift;
            rest = y.significand & ((std::uint64_t{1} << shift) - 1);
            half = std::uint64_t{1} << (shift - 1);
        }
        std::uint64_t step;
        if (rest == half) {
            if (x.significand & 1) {
                s += c;
                --count;
                continue;
            }
            step = whole + (whole & 1);
        } else {
            step = whole + (rest > half ? 1 : 0);
        }
        if (step == 0) return;
        const bool grow = x.negative == y.negative;
        // Steps that keep every exact sum inside the binade: within half a
        // unit of its ends at most.
        std::uint64_t steps = grow                       ? (top - x.significand) / step
                              : x.significand > bottom ? (x.significand - bottom - 1) / step
                                                       : 0;
        if (steps == 0) {
            s += c;
            --count;
            continue;
        }
        if (steps > count) steps = count;
        const std::uint64_t moved =
            grow ? x.significand + steps * step : x.significand - steps * step;
        s = pack(moved, x.exponent, x.negative);
        count -= steps;
    }
}

// The term of sum(pmin(x, 0)^2) of a value x whose square is `square`: the
// square where x is not above 0 (NaN included, which stays NaN), else +0.
// By a mask rather than a selection, which the compiler turns into a branch
// beside the long-double sums; the signs of returns are a coin toss.
inline double downsideTerm(double x, double square) {
    std::uint64_t bits;
    std::memcpy(&bits, &square, sizeof bits);
    bits &= std::uint64_t{0} - static_cast<std::uint64_t>(!(0.0 < x));
    double term;
    std::memcpy(&term, &bits, sizeof term);
    return term;
}

}  // namespace stats

// The per-bar part of the statistics, over the bars of an account: read
// from the per-bar series of a backtest in place (backtest_stats()), or fed
// one bar at a time in their order by the ledger as it writes its account
// (the batch of level sets, see Writer), so that both give the same figures.
// A fed bar that repeats the one before it (a return of 0 and the same
// equity and drawdown: most bars between trades) counts only towards the
// length of its flat stretch when that stretch is long; the other bars are
// kept as their return, equity and drawdown. The sums add the same terms in
// the same order and precision as the R function each stands for (sum(),
// mean() with its correction pass, var() about the corrected mean), a flat
// stretch in closed form (stats::addRepeated()).
class BarStatistics {
public:
    // The sums of the first pass over the bars.
    struct Totals {
        double low = std::numeric_limits<double>::infinity();
        double lowNaN = 0;
        bool ddNaN = false;
        bool returnNaN = false;
        long double squares = 0, sumR = 0, downSquares = 0, sumV = 0;
        int belowRun = 0, longestBelow = 0;
    };

    // The series of `b` in place (they must outlive the figures), for an
    // account in `relative` mode from `capital`; without an equity it is 0.
    void read(const StatisticsBars& b, bool relative, double capital) {
        const std::size_t n = b.returns.size();
        mode(relative, capital, b.equity.size() == n);
        state_.kept = state_.n = n;
        readReturns_ = b.returns.data();
        readEquity_ = haveEquity_ ? b.equity.data() : nullptr;
        readDrawdown_ = b.drawdown.data();
        owned_ = false;
    }

    // Starts over to be fed bars (see Writer) of an account in `relative`
    // mode from `capital`; `bars` is a hint of their number, for the memory
    // kept.
    void start(bool relative, double capital, std::size_t bars) {
        mode(relative, capital, true);
        if (returns_.size() < bars) {
            returns_.resize(bars);
            equity_.resize(bars);
            drawdowns_.resize(bars);
        }
        owned_ = true;
    }

private:
    // Flat stretches shorter than this are kept bar by bar.
    static constexpr std::size_t kShortStretch = 64;

    // What changes from bar to bar.
    struct State {
        std::size_t kept = 0;  // bars kept one by one
        std::size_t n = 0;     // bars in all
    };
    struct Run {
        std::size_t after;  // the bars kept before it
        std::size_t count;
    };

    void mode(bool relative, double capital, bool haveEquity) {
        relative_ = relative;
        capital_ = capital;
        haveEquity_ = haveEquity;
        // The value of the account whose mean the turnover divides by: the
        // equity in relative mode, the capital plus the profit in absolute
        // mode (0 + e is e: a zero's sign changes no sum here).
        offset_ = relative ? 0.0 : capital;
        state_ = State();
        runs_.clear();
    }

    void reserve(std::size_t bars) {
        if (returns_.size() < state_.kept + bars) {
            const std::size_t size = std::max(state_.kept + bars, 2 * returns_.size());
            returns_.resize(size);
            equity_.resize(size);
            drawdowns_.resize(size);
        }
    }

    // The series of the bars kept, wherever they are.
    struct Series {
        const double* r;
        const double* e;  // nullptr: no equity
        const double* d;
        double offset;
        double value(std::size_t i) const { return offset + (e ? e[i] : 0.0); }
    };
    Series series() const {
        if (owned_) return Series{returns_.data(), equity_.data(), drawdowns_.data(), offset_};
        return Series{readReturns_, readEquity_, readDrawdown_, offset_};
    }

public:
    // Takes bars with the count in the writer itself, so that a loop over
    // them keeps it in a register; keep() hands it back. Between the two
    // nothing else may be added.
    class Writer {
    public:
        // A bar with return r, equity e (the account's curve: the equity in
        // relative mode, the profit in absolute mode) and drawdown d.
        void bar(double r, double e, double d) {
            returns_[s_.kept] = r;
            equity_[s_.kept] = e;
            drawdowns_[s_.kept] = d;
            ++s_.kept;
            ++s_.n;
        }

        // `count` more bars like the last one (a finite equity and
        // drawdown): a return of 0, the same equity and drawdown. A short
        // stretch is kept bar by bar (the writer has room for it), which
        // adds the same terms and costs less than a break in the loops over
        // the bars.
        void repeat(std::size_t count) {
            if (count == 0) return;
            if (count < kShortStretch) {
                const std::size_t last = s_.kept - 1;
                for (std::size_t i = 0; i < count; ++i) {
                    returns_[s_.kept] = 0.0;
                    equity_[s_.kept] = equity_[last];
                    drawdowns_[s_.kept] = drawdowns_[last];
                    ++s_.kept;
                }
                s_.n += count;
                return;
            }
            std::vector<Run>& runs = owner_->runs_;
            if (!runs.empty() && runs.back().after == s_.kept) {
                runs.back().count += count;
            } else {
                runs.push_back(Run{s_.kept, count});
            }
            s_.n += count;
        }

    private:
        friend class BarStatistics;
        explicit Writer(BarStatistics& b)
            : owner_(&b), s_(b.state_), returns_(b.returns_.data()), equity_(b.equity_.data()),
              drawdowns_(b.drawdowns_.data()) {}
        BarStatistics* owner_;
        State s_;
        double* returns_;
        double* equity_;
        double* drawdowns_;
    };

    // A writer with room for `bars` more bars.
    Writer writer(std::size_t bars) {
        reserve(bars);
        return Writer(*this);
    }
    void keep(const Writer& w) { state_ = w.s_; }

    // One bar, and `count` more like the last one (see Writer).
    void bar(double r, double e, double d) {
        Writer w = writer(1);
        w.bar(r, e, d);
        keep(w);
    }
    void repeat(std::size_t count) {
        Writer w = writer(count < kShortStretch ? count : 0);
        w.repeat(count);
        keep(w);
    }

    std::size_t size() const { return state_.n; }
    bool hasEquity() const { return haveEquity_; }
    // The account's value on the last bar (in relative mode its equity).
    double lastValue() const { return state_.kept ? series().value(state_.kept - 1) : offset_; }

    // What the passes over the bars give: the first pass (totals), then
    // mean() of the returns and of the account's value, with R's correction
    // pass (only where the first mean is finite; the value's is NaN when the
    // backtest has no equity), then sd() of the returns about their mean: NA
    // with any NaN or fewer than two bars.
    struct Sums {
        Totals totals;
        double meanR, meanV, sd;
    };

    // The accounts of a batch that one thread has in hand at a time: their
    // sums are taken side by side (see sums()). As many as a pass takes
    // (three lanes): more would only add memory, whose bars are read from
    // beyond the caches when all threads hold more.
    static constexpr std::size_t kGroup = 3;

    // The sums of the `count` accounts `accounts` (at most kGroup) into
    // `out`, the value of NA `na`. Each sum is a long-double chain whose
    // every addition waits for the one before it; the passes take the
    // accounts a few at a time in one loop over the bars, each account in
    // accumulators of its own, so that their additions overlap while each
    // adds its terms in the order and precision of the one-account passes:
    // the figures are those of each account alone, bit for bit.
    static void sums(const BarStatistics* const* accounts, std::size_t count, double na,
                     Sums* out) {
        DrawdownLane drawdowns[kGroup];
        ReturnLane returns[kGroup];
        MeanLane meanR[kGroup], meanV[kGroup];
        SdLane sds[kGroup];
        for (std::size_t g = 0; g < count; ++g) {
            const Series x = accounts[g]->series();
            drawdowns[g] = DrawdownLane{x.d, x.e, x.offset};
            returns[g] = ReturnLane{x.r};
        }
        lanes<DrawdownPass, 3>(accounts, drawdowns, count);
        lanes<ReturnPass, 3>(accounts, returns, count);
        for (std::size_t g = 0; g < count; ++g) {
            const BarStatistics& b = *accounts[g];
            const Series x = b.series();
            Totals& t = out[g].totals;
            const DrawdownLane& d = drawdowns[g];
            t.low = d.low;
            t.lowNaN = d.lowNaN;
            t.ddNaN = d.ddNaN;
            t.belowRun = d.belowRun;
            t.longestBelow = d.longestBelow;
            t.squares = d.squares;
            t.sumV = d.sumV;
            t.returnNaN = returns[g].returnNaN;
            t.sumR = returns[g].sumR;
            t.downSquares = returns[g].downSquares;
            const long double n = static_cast<long double>(b.state_.n);
            meanR[g] = MeanLane{x.r, true, 0, t.sumR / n};
            meanV[g] = MeanLane{x.e, false, x.offset, t.sumV / n};
        }
        lanes<MeanPass, 3>(accounts, meanR, count);
        lanes<MeanPass, 3>(accounts, meanV, count);
        for (std::size_t g = 0; g < count; ++g) {
            const BarStatistics& b = *accounts[g];
            const long double n = static_cast<long double>(b.state_.n);
            long double mR = meanR[g].mean, mV = meanV[g].mean;
            if (std::isfinite(static_cast<double>(mR))) mR += meanR[g].sum / n;
            if (b.haveEquity_ && std::isfinite(static_cast<double>(mV))) mV += meanV[g].sum / n;
            out[g].meanR = static_cast<double>(mR);
            out[g].meanV = b.haveEquity_ ? static_cast<double>(mV)
                                         : std::numeric_limits<double>::quiet_NaN();
            sds[g] = SdLane{b.series().r, out[g].meanR};
        }
        lanes<SdPass, 3>(accounts, sds, count);
        for (std::size_t g = 0; g < count; ++g) {
            const BarStatistics& b = *accounts[g];
            out[g].sd = b.state_.n < 2 || out[g].totals.returnNaN
                            ? na
                            : std::sqrt(static_cast<double>(
                                  sds[g].sum /
                                  static_cast<long double>(static_cast<long>(b.state_.n) - 1)));
        }
    }

    // The sums of this account alone.
    Sums sums(double na) const {
        const BarStatistics* self = this;
        Sums s;
        sums(&self, 1, na, &s);
        return s;
    }
    // prod(1 + r) - 1 in long double, the total return of a relative
    // backtest that lacks its equity (a flat bar multiplies by 1).
    double compounded() const {
        const double* r = series().r;
        long double p = 1;
        walk(
            [&](std::size_t from, std::size_t to) {
                for (std::size_t i = from; i < to; ++i) p *= (1 + r[i]);
            },
            [](std::size_t, std::size_t) {});
        return static_cast<double>(p) - 1;
    }

private:
    // The passes over the bars, each the loop of one or a few sums over
    // several accounts side by side ("lanes"): a lane holds one account's
    // series and sums. `bars<G>(lanes, from, len)` adds the bars from[g] ..
    // from[g] + len - 1 of each of G lanes (kept bars, whose positions
    // differ where the accounts' flat stretches do), `flat(lane, count,
    // last)` a flat stretch of `count` bars like the kept bar `last`. Each
    // lane's sums stay in locals for the loop; a pass takes as many lanes as
    // the x87 registers hold with their constants (two sums and a constant
    // or two each: three lanes), since a spilled sum would wait for memory.
#if defined(__GNUC__) && !defined(__clang__)
#define VOSTREL_LANES _Pragma("GCC unroll 8")
#elif defined(__clang__)
#define VOSTREL_LANES _Pragma("unroll")
#else
#define VOSTREL_LANES
#endif

    // The first pass over the drawdown and the account's value: the
    // drawdown's minimum (as R's min(): any NA wins, else the last NaN), its
    // squares and runs below 0, and the first pass of the mean value.
    struct DrawdownLane {
        const double* d;
        const double* e;  // nullptr: no equity
        double offset;
        double low = std::numeric_limits<double>::infinity();
        double lowNaN = 0;
        bool ddNaN = false;
        int belowRun = 0, longestBelow = 0;
        long double squares = 0, sumV = 0;
    };
    struct DrawdownPass {
        using Lane = DrawdownLane;
        template <std::size_t G>
        static void bars(Lane* const* lane, const std::size_t* from, std::size_t len) {
            const double* d[G];
            const double* e[G];
            double offset[G], low[G], lowNaN[G];
            bool ddNaN[G];
            int belowRun[G], longestBelow[G];
            long double squares[G], sumV[G];
            VOSTREL_LANES
            for (std::size_t g = 0; g < G; ++g) {
                const Lane& l = *lane[g];
                d[g] = l.d + from[g];
                e[g] = l.e ? l.e + from[g] : nullptr;
                offset[g] = l.offset;
                low[g] = l.low;
                lowNaN[g] = l.lowNaN;
                ddNaN[g] = l.ddNaN;
                belowRun[g] = l.belowRun;
                longestBelow[g] = l.longestBelow;
                squares[g] = l.squares;
                sumV[g] = l.sumV;
            }
            for (std::size_t i = 0; i < len; ++i) {
                VOSTREL_LANES
                for (std::size_t g = 0; g < G; ++g) {
                    const double x = d[g][i];
                    if (std::isnan(x)) {
                        if (!isRNA(lowNaN[g])) lowNaN[g] = x;
                        ddNaN[g] = true;
                    } else if (x < low[g]) {
                        low[g] = x;
                    }
                    squares[g] += x * x;
                    // Selections rather than branches: the sign of the
                    // drawdown changes too often to be predicted.
                    belowRun[g] = x < 0 ? belowRun[g] + 1 : 0;
                    longestBelow[g] = std::max(longestBelow[g], belowRun[g]);
                    sumV[g] += offset[g] + (e[g] ? e[g][i] : 0.0);
                }
            }
            VOSTREL_LANES
            for (std::size_t g = 0; g < G; ++g) {
                Lane& l = *lane[g];
                l.low = low[g];
                l.lowNaN = lowNaN[g];
                l.ddNaN = ddNaN[g];
                l.belowRun = belowRun[g];
                l.longestBelow = longestBelow[g];
                l.squares = squares[g];
                l.sumV = sumV[g];
            }
        }
        static void flat(Lane& l, std::size_t count, std::size_t last) {
            const double x = l.d[last];
            stats::addRepeated(l.squares, static_cast<long double>(x * x), count);
            if (x < 0) {
                l.belowRun += static_cast<int>(count);
                l.longestBelow = std::max(l.longestBelow, l.belowRun);
            } else {
                l.belowRun = 0;
            }
            stats::addRepeated(l.sumV, static_cast<long double>(l.offset + (l.e ? l.e[last] : 0.0)),
                               count);
        }
    };

    // The first pass over the returns: sum(r), which is also the first pass
    // of mean(r), and sum(pmin(r, 0)^2); a flat stretch adds 0 to both.
    struct ReturnLane {
        const double* r;
        bool returnNaN = false;
        long double sumR = 0, downSquares = 0;
    };
    struct ReturnPass {
        using Lane = ReturnLane;
        template <std::size_t G>
        static void bars(Lane* const* lane, const std::size_t* from, std::size_t len) {
            const double* r[G];
            bool returnNaN[G];
            long double sumR[G], downSquares[G];
            VOSTREL_LANES
            for (std::size_t g = 0; g < G; ++g) {
                r[g] = lane[g]->r + from[g];
                returnNaN[g] = lane[g]->returnNaN;
                sumR[g] = lane[g]->sumR;
                downSquares[g] = lane[g]->downSquares;
            }
            for (std::size_t i = 0; i < len; ++i) {
                VOSTREL_LANES
                for (std::size_t g = 0; g < G; ++g) {
                    const double ri = r[g][i];
                    returnNaN[g] = returnNaN[g] || std::isnan(ri);
                    sumR[g] += ri;
                    downSquares[g] += stats::downsideTerm(ri, ri * ri);
                }
            }
            VOSTREL_LANES
            for (std::size_t g = 0; g < G; ++g) {
                lane[g]->returnNaN = returnNaN[g];
                lane[g]->sumR = sumR[g];
                lane[g]->downSquares = downSquares[g];
            }
        }
        static void flat(Lane&, std::size_t, std::size_t) {}
    };

    // The correction pass of mean() about the first mean `mean`: of the
    // returns `x` (`isReturn`), whose flat bars have a return of 0, or of
    // the account's value, `offset` plus the equity `x` (nullptr: none),
    // which a flat bar keeps.
    struct MeanLane {
        const double* x;
        bool isReturn;
        double offset;
        long double mean;
        long double sum = 0;
    };
    struct MeanPass {
        using Lane = MeanLane;
        template <std::size_t G>
        static void bars(Lane* const* lane, const std::size_t* from, std::size_t len) {
            const double* x[G];
            bool isReturn[G];
            double offset[G];
            long double mean[G], sum[G];
            VOSTREL_LANES
            for (std::size_t g = 0; g < G; ++g) {
                const Lane& l = *lane[g];
                x[g] = l.x ? l.x + from[g] : nullptr;
                isReturn[g] = l.isReturn;
                offset[g] = l.offset;
                mean[g] = l.mean;
                sum[g] = l.sum;
            }
            for (std::size_t i = 0; i < len; ++i) {
                VOSTREL_LANES
                for (std::size_t g = 0; g < G; ++g) {
                    const double v = isReturn[g] ? x[g][i] : offset[g] + (x[g] ? x[g][i] : 0.0);
                    sum[g] += (v - mean[g]);
                }
            }
            VOSTREL_LANES
            for (std::size_t g = 0; g < G; ++g) lane[g]->sum = sum[g];
        }
        static void flat(Lane& l, std::size_t count, std::size_t last) {
            stats::addRepeated(l.sum,
                               l.isReturn ? 0.0 - l.mean
                                          : (l.offset + (l.x ? l.x[last] : 0.0)) - l.mean,
                               count);
        }
    };

    // The sum of squares of sd() about the mean `mean`.
    struct SdLane {
        const double* r;
        double mean;
        long double sum = 0;
    };
    struct SdPass {
        using Lane = SdLane;
        template <std::size_t G>
        static void bars(Lane* const* lane, const std::size_t* from, std::size_t len) {
            const double* r[G];
            long double xm[G], sum[G];
            VOSTREL_LANES
            for (std::size_t g = 0; g < G; ++g) {
                r[g] = lane[g]->r + from[g];
                xm[g] = lane[g]->mean;
                sum[g] = lane[g]->sum;
            }
            for (std::size_t i = 0; i < len; ++i) {
                VOSTREL_LANES
                for (std::size_t g = 0; g < G; ++g) {
                    const long double d = r[g][i] - xm[g];
                    sum[g] += d * d;
                }
            }
            VOSTREL_LANES
            for (std::size_t g = 0; g < G; ++g) lane[g]->sum = sum[g];
        }
        static void flat(Lane& l, std::size_t count, std::size_t) {
            const long double xm = l.mean;
            stats::addRepeated(l.sum, (0.0 - xm) * (0.0 - xm), count);
        }
    };

    // One pass over the bars of the G accounts `accounts`, lanes `lane`:
    // side by side while every account has kept bars in hand, each one's
    // flat stretches in its own order; the rest of the accounts that
    // outlast the first to finish goes on lane by lane.
    template <class Pass, std::size_t G>
    static void walkLanes(const BarStatistics* const* accounts, typename Pass::Lane* const* lane) {
        std::size_t at[G], run[G], end[G];
        for (std::size_t g = 0; g < G; ++g) {
            const BarStatistics& b = *accounts[g];
            at[g] = 0;
            run[g] = 0;
            end[g] = b.runs_.empty() ? b.state_.kept : b.runs_[0].after;
        }
        // Moves lane g past the flat stretch it stands at; false at its end.
        const auto next = [&](std::size_t g) {
            const std::vector<Run>& runs = accounts[g]->runs_;
            if (run[g] == runs.size()) return false;
            Pass::flat(*lane[g], runs[run[g]].count, runs[run[g]].after - 1);
            ++run[g];
            end[g] = run[g] < runs.size() ? runs[run[g]].after : accounts[g]->state_.kept;
            return true;
        };
        bool finished = false;
        while (!finished) {
            std::size_t len = end[0] - at[0];
            for (std::size_t g = 1; g < G; ++g) len = std::min(len, end[g] - at[g]);
            if (len > 0) {
                Pass::template bars<G>(lane, at, len);
                for (std::size_t g = 0; g < G; ++g) at[g] += len;
            }
            for (std::size_t g = 0; g < G; ++g) {
                if (at[g] == end[g] && !next(g)) finished = true;
            }
        }
        if (G == 1) return;
        for (std::size_t g = 0; g < G; ++g) {
            do {
                if (at[g] < end[g]) {
                    Pass::template bars<1>(&lane[g], &at[g], end[g] - at[g]);
                    at[g] = end[g];
                }
            } while (next(g));
        }
    }

    // One pass over the `count` accounts `accounts`, `width` lanes at a time.
    template <class Pass, std::size_t Width>
    static void lanes(const BarStatistics* const* accounts, typename Pass::Lane* lane,
                      std::size_t count) {
        std::size_t g = 0;
        for (; g + Width <= count; g += Width) {
            typename Pass::Lane* group[Width];
            for (std::size_t k = 0; k < Width; ++k) group[k] = &lane[g + k];
            walkLanes<Pass, Width>(accounts + g, group);
        }
        if constexpr (Width > 1) {
            if (g < count) lanes<Pass, Width - 1>(accounts + g, lane + g, count - g);
        }
    }
#undef VOSTREL_LANES
    // The bars in order: `bars(from, to)` for the bars kept from `from` to
    // `to` (exclusive), `flat(count, last)` for a stretch of `count` bars
    // like the kept bar `last`, but for a return of 0.
    template <class Bars, class Flat>
    void walk(Bars bars, Flat flat) const {
        std::size_t i = 0;
        for (const Run& run : runs_) {
            bars(i, run.after);
            i = run.after;
            flat(run.count, run.after - 1);
        }
        bars(i, state_.kept);
    }

    bool relative_ = true;
    double capital_ = 1;
    bool haveEquity_ = true;
    double offset_ = 0;
    State state_;
    // The series read in place, or (`owned_`) the bars kept here.
    const double* readReturns_ = nullptr;
    const double* readEquity_ = nullptr;
    const double* readDrawdown_ = nullptr;
    bool owned_ = true;
    std::vector<double> returns_, equity_, drawdowns_;
    std::vector<Run> runs_;
};

// What computeStatistics() reuses from call to call.
struct StatisticsScratch {
    std::vector<double> gains, wins, losses, excess;
    BarStatistics bars;
};

namespace stats {

// R's mean() of doubles: a long-double sum over the count, then one pass of
// correction by the mean residual (when the first mean is finite). `at(i)`
// gives the i-th value.
template <class At>
double rMeanOf(std::size_t n, At at) {
    long double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += at(i);
    s /= static_cast<long double>(n);
    if (std::isfinite(static_cast<double>(s))) {
        long double t = 0;
        for (std::size_t i = 0; i < n; ++i) t += (at(i) - s);
        s += t / static_cast<long double>(n);
    }
    return static_cast<double>(s);
}

inline double rMean(const double* x, std::size_t n) {
    return rMeanOf(n, [x](std::size_t i) { return x[i]; });
}

// R's mean() of `x` and of `y` (n >= 1 each) from their long-double sums
// `sumX` and `sumY`, as rMean() gives each: the correction passes of both
// in one loop, where the additions of the two overlap.
inline void rMeans(const double* x, const double* y, std::size_t n, long double sumX,
                   long double sumY, double& meanX, double& meanY) {
    const long double count = static_cast<long double>(n);
    long double sx = sumX / count, sy = sumY / count;
    long double tx = 0, ty = 0;
    for (std::size_t i = 0; i < n; ++i) {
        tx += (x[i] - sx);
        ty += (y[i] - sy);
    }
    if (std::isfinite(static_cast<double>(sx))) sx += tx / count;
    if (std::isfinite(static_cast<double>(sy))) sy += ty / count;
    meanX = static_cast<double>(sx);
    meanY = static_cast<double>(sy);
}

// R's mean() of integers (and logicals): a long-double sum over the count.
inline double rMeanCount(long double sum, std::size_t n) {
    return static_cast<double>(sum / static_cast<long double>(n));
}

// R's `^` on doubles (R_POW and R_pow()).
inline double rPow(double x, double y) {
    if (y == 2.0) return x * x;
    if (x == 1.0 || y == 0.0) return 1.0;
    if (std::isnan(x) || std::isnan(y)) return x + y;
    return std::pow(x, y);
}

// R's sd() of doubles with `mean` their rMean(): NA with any NaN, else the
// root of the variance about that mean (rounded to double, as cov.c takes
// it); NA for fewer than two values.
inline double rSd(const double* x, std::size_t n, double mean, double na) {
    if (n < 2) return na;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) return na;
    }
    const long double xm = mean;
    long double q = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const long double d = x[i] - xm;
        q += d * d;
    }
    return std::sqrt(static_cast<double>(q / static_cast<long double>(static_cast<long>(n) - 1)));
}

// R's median() of doubles: NA with any NaN; the middle value, or the mean()
// of the two middle ones. `x` is reordered.
inline double rMedian(std::vector<double>& x, double na) {
    const std::size_t n = x.size();
    for (double v : x) {
        if (std::isnan(v)) return na;
    }
    const std::size_t half = (n + 1) / 2;  // 1-based, as R counts
    std::nth_element(x.begin(), x.begin() + static_cast<long>(half - 1), x.end());
    const double lo = x[half - 1];
    if (n % 2 == 1) return lo;
    const double hi = *std::min_element(x.begin() + static_cast<long>(half), x.end());
    const double pair[2] = {lo, hi};
    return rMean(pair, 2);
}

// a / b for a denominator that is a size (a drawdown, a deviation); Inf
// when it is 0 and the numerator positive, NA when neither says anything.
inline double rRatio(double a, double b, double na) {
    if (std::isnan(a) || std::isnan(b)) return na;
    if (b > 0) return a / b;
    return a > 0 ? std::numeric_limits<double>::infinity() : na;
}

// The mean, NA for no values.
inline double meanOrNA(const std::vector<double>& v, double na) {
    return v.empty() ? na : rMean(v.data(), v.size());
}

// The trade figures.
inline void tradeStatistics(const StatisticsTrades& tr, std::size_t n,
                            const StatisticsOptions& o, StatisticsScratch& w, double* out) {
    const double na = o.na;
    const std::size_t m = tr.gains.size();
    // Counts and R's integer sum of the bars in integers, which hold them
    // exactly as R's long double does. The sums of the gains over those
    // above 0 and below 0 add +0 for the others, which changes no sum that
    // starts at +0 (no sum of such terms is ever -0).
    std::size_t longs = 0, shorts = 0, wins = 0;
    std::int64_t bars = 0;
    long double fees = 0, traded = 0, sumGains = 0, sumPnl = 0, won = 0, lost = 0;
    int losingRun = 0, longestLosing = 0;
    bool pnlNA = false, sideNA = false, barsNA = false, gainNA = false;
    w.gains.assign(tr.gains.data(), tr.gains.data() + m);
    w.wins.clear();
    w.losses.clear();
    for (std::size_t t = 0; t < m; ++t) {
        const double pnl = tr.pnl[t];
        const double ret = tr.gains[t];
        if (std::isnan(pnl)) {
            // R's gain[won] holds NA where `won` is NA.
            pnlNA = true;
            w.wins.push_back(na);
            w.losses.push_back(na);
        } else if (pnl > 0) {
            ++wins;
            w.wins.push_back(ret);
        } else if (pnl < 0) {
            w.losses.push_back(ret);
        }
        if (pnl < 0) {
            longestLosing = std::max(longestLosing, ++losingRun);
        } else {
            losingRun = 0;
        }
        gainNA = gainNA || std::isnan(ret);
        sumGains += ret;
        sumPnl += pnl;
        won += ret > 0 ? ret : 0.0;
        lost += ret < 0 ? ret : 0.0;
    }
    for (std::size_t t = 0; t < tr.sides.size(); ++t) {
        const double side = tr.sides[t];
        if (std::isnan(side)) sideNA = true;
        longs += side > 0;
        shorts += side < 0;
    }
    for (std::size_t t = 0; t < tr.bars.size(); ++t) {
        if (tr.bars[t] == kIntNA) barsNA = true;
        bars += tr.bars[t];
    }
    for (std::size_t t = 0; t < tr.fees.size(); ++t) fees += tr.fees[t];
    if (o.account) {
        for (std::size_t t = 0; t < m; ++t) {
            traded += std::fabs(tr.units[t]) *
                      (std::fabs(tr.entryFill[t]) + std::fabs(tr.exitFill[t]));
        }
    }
    out[kTrades] = static_cast<double>(m);
    out[kLongTrades] = sideNA ? na : static_cast<double>(longs);
    out[kShortTrades] = sideNA ? na : static_cast<double>(shorts);
    const bool haveBars = !barsNA && tr.bars.size() == m;
    if (m > 0) {
        out[kWinRate] = pnlNA ? na : rMeanCount(static_cast<long double>(wins), m);
        rMeans(tr.gains.data(), tr.pnl.data(), m, sumGains, sumPnl, out[kAvgGain],
               out[kExpectancy]);
        out[kAvgBars] = haveBars ? rMeanCount(static_cast<long double>(bars), m) : na;
        out[kMedianGain] = rMedian(w.gains, na);
    } else {
        out[kWinRate] = out[kAvgGain] = out[kAvgBars] = out[kMedianGain] = out[kExpectancy] = na;
    }
    out[kProfitFactor] =
        gainNA ? na : rRatio(static_cast<double>(won), -static_cast<double>(lost), na);
    out[kAvgWin] = meanOrNA(w.wins, na);
    out[kAvgLoss] = meanOrNA(w.losses, na);
    out[kMaxConsecutiveLosses] = m == 0 || pnlNA ? na : longestLosing;
    out[kFees] = o.feesGiven ? o.fees : static_cast<double>(fees);
    // sum(tr$Bars) is an integer sum in R, exact, then over n in double.
    out[kExposure] = n == 0 ? na : barsNA ? na : static_cast<double>(bars) / static_cast<double>(n);

    // The money traded; computeStatistics() turns it into the turnover.
    out[kTurnover] = static_cast<double>(traded);
}

// The figures of the bars in `b`, whose passes gave `sums`, into `out`,
// with the money traded `traded`; the excess returns over a risk-free
// return, when there is one, from `riskFree` beside the returns `r` (both
// n), else from `b` alone.
inline void barStatistics(const BarStatistics& b, const BarStatistics::Sums& sums,
                          const StatisticsOptions& o, double traded, ConstArray<double> returns,
                          ConstArray<double> riskFree, StatisticsScratch& w, double* out) {
    const double na = o.na;
    const std::size_t n = b.size();
    const BarStatistics::Totals& t = sums.totals;
    const double meanOfR = sums.meanR, account = sums.meanV;
    // 0 - min() rather than -min(): no drawdown gives +0, not -0.
    const double mdd = 0 - (t.ddNaN ? t.lowNaN : t.low);
    out[kMaxDrawdown] = mdd;
    out[kUlcerIndex] = std::sqrt(static_cast<double>(t.squares) / static_cast<double>(n));
    out[kLongestDrawdownBars] = t.ddNaN ? na : t.longestBelow;

    // The money traded over the mean value of the account, per year.
    out[kTurnover] = !o.account || std::isnan(account) || account <= 0
                         ? na
                         : traded / account / static_cast<double>(n) *
                               (o.annualise ? o.periodsPerYear : 1);

    const double sd = sums.sd;
    // The excess returns: the returns themselves without a risk-free return
    // (the common case, and every sweep row).
    double mu = meanOfR;
    double se = sd;
    long double downSquares = t.downSquares;
    if (riskFree.size() > 0) {
        const double* r = returns.data();
        w.excess.resize(n);
        const bool one = riskFree.size() == 1;
        for (std::size_t i = 0; i < n; ++i) w.excess[i] = r[i] - riskFree[one ? 0 : i];
        const double* e = w.excess.data();
        mu = rMean(e, n);
        if (!one) se = rSd(e, n, mu, na);
        downSquares = 0;
        for (std::size_t i = 0; i < n; ++i) {
            downSquares += stats::downsideTerm(e[i], e[i] * e[i]);
        }
    }
    double total;
    if (!o.relative) {
        total = static_cast<double>(t.sumR);
    } else if (b.hasEquity()) {
        total = b.lastValue() / o.capital - 1;
    } else {
        total = b.compounded();
    }
    const double ratio = std::isnan(se) || se == 0 ? na : mu / se;
    const double downside = std::sqrt(static_cast<double>(downSquares) / static_cast<double>(n));
    const double sortino = rRatio(mu, downside, na);
    const double scale = o.annualise ? std::sqrt(o.periodsPerYear) : 1;
    out[kTotalReturn] = total;
    out[kSharpe] = ratio * scale;
    out[kSortino] = sortino * scale;
    const double p = o.periodsPerYear;
    // No compounded rate leads to a final equity of 0 or less: NA rather
    // than the NaN of a fractional power of a negative number.
    const double annual = !o.annualise                ? na
                          : o.relative && total <= -1 ? na
                          : o.relative ? rPow(1 + total, p / static_cast<double>(n)) - 1
                                       : meanOfR * p;
    out[kAnnualReturn] = annual;
    out[kAnnualVolatility] = o.annualise ? sd * std::sqrt(p) : na;
    out[kCalmar] = rRatio(annual, mdd, na);
}

// The figures that need bars, NA for a backtest of none.
inline void noBars(double* out, double na) {
    for (int k : {kTotalReturn, kAnnualReturn, kAnnualVolatility, kSharpe, kSortino,
                  kMaxDrawdown, kCalmar, kUlcerIndex, kLongestDrawdownBars, kTurnover}) {
        out[k] = na;
    }
}

}  // namespace stats

// Every figure of one backtest into `out` (kStatisticCount values, in the
// order of kStatistics; the integer ones as whole doubles, NA as `o.na`),
// from its per-bar series.
inline void computeStatistics(const StatisticsTrades& tr, const StatisticsBars& b,
                              const StatisticsOptions& o, StatisticsScratch& w, double* out) {
    const std::size_t n = b.returns.size();
    stats::tradeStatistics(tr, n, o, w, out);
    if (n == 0) return stats::noBars(out, o.na);
    const double traded = out[kTurnover];
    w.bars.read(b, o.relative, o.capital);
    stats::barStatistics(w.bars, w.bars.sums(o.na), o, traded, b.returns, b.riskFree, w, out);
}

// The same from the bars as the ledger gave them to `bars` (n >= 1, no
// risk-free return), whose passes gave `sums` (BarStatistics::sums(), which
// takes several accounts at once): the batch of level sets.
inline void computeStatistics(const StatisticsTrades& tr, const BarStatistics& bars,
                              const BarStatistics::Sums& sums, const StatisticsOptions& o,
                              StatisticsScratch& w, double* out) {
    stats::tradeStatistics(tr, bars.size(), o, w, out);
    stats::barStatistics(bars, sums, o, out[kTurnover], ConstArray<double>(), ConstArray<double>(),
                         w, out);
}

}  // namespace vostrel

#endif
