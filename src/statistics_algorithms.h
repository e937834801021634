// The statistics of a backtest, written once: the table of their names,
// directions and types, and the arithmetic that computes them from plain
// arrays. backtest_stats() (and so the portfolio's statistics) and the batch
// of level sets both call computeStatistics(), so that a sweep row and a
// backtest agree bit for bit.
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
#include <limits>
#include <type_traits>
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

// What one caller reuses from call to call.
struct StatisticsScratch {
    std::vector<double> gains, wins, losses, excess;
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

// R's mean() of integers (and logicals): a long-double sum over the count.
inline double rMeanCount(long double sum, std::size_t n) {
    return static_cast<double>(sum / static_cast<long double>(n));
}

// R's sum() of doubles: accumulated in long double.
template <class Keep>
double rSum(const double* x, std::size_t n, Keep keep) {
    long double s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (keep(x[i])) s += x[i];
    }
    return static_cast<double>(s);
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
    long double longs = 0, shorts = 0, wins = 0, bars = 0, fees = 0, traded = 0;
    int losingRun = 0, longestLosing = 0;
    bool pnlNA = false, sideNA = false, barsNA = false;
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
            wins += 1;
            w.wins.push_back(ret);
        } else if (pnl < 0) {
            w.losses.push_back(ret);
        }
        if (pnl < 0) {
            longestLosing = std::max(longestLosing, ++losingRun);
        } else {
            losingRun = 0;
        }
    }
    for (std::size_t t = 0; t < tr.sides.size(); ++t) {
        const double side = tr.sides[t];
        if (std::isnan(side)) sideNA = true;
        if (side > 0) longs += 1;
        if (side < 0) shorts += 1;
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
        out[kWinRate] = pnlNA ? na : rMeanCount(wins, m);
        out[kAvgGain] = rMean(tr.gains.data(), m);
        out[kAvgBars] = haveBars ? rMeanCount(bars, m) : na;
        out[kMedianGain] = rMedian(w.gains, na);
    } else {
        out[kWinRate] = out[kAvgGain] = out[kAvgBars] = out[kMedianGain] = na;
    }
    bool gainNA = false;
    for (std::size_t t = 0; t < m; ++t) gainNA = gainNA || std::isnan(tr.gains[t]);
    const double won = rSum(tr.gains.data(), m, [](double g) { return g > 0; });
    const double lost = -rSum(tr.gains.data(), m, [](double g) { return g < 0; });
    out[kProfitFactor] = gainNA ? na : rRatio(won, lost, na);
    out[kAvgWin] = meanOrNA(w.wins, na);
    out[kAvgLoss] = meanOrNA(w.losses, na);
    out[kExpectancy] = m == 0 ? na : rMean(tr.pnl.data(), m);
    out[kMaxConsecutiveLosses] = m == 0 || pnlNA ? na : longestLosing;
    out[kFees] = o.feesGiven ? o.fees : static_cast<double>(fees);
    // sum(tr$Bars) is an integer sum in R, exact, then over n in double.
    out[kExposure] = n == 0 ? na : barsNA ? na : static_cast<double>(bars) / static_cast<double>(n);

    // The money traded; computeStatistics() turns it into the turnover.
    out[kTurnover] = static_cast<double>(traded);
}

}  // namespace stats

// Every figure of one backtest into `out` (kStatisticCount values, in the
// order of kStatistics; the integer ones as whole doubles, NA as `o.na`).
inline void computeStatistics(const StatisticsTrades& tr, const StatisticsBars& b,
                              const StatisticsOptions& o, StatisticsScratch& w, double* out) {
    using namespace stats;
    const double na = o.na;
    const std::size_t n = b.returns.size();
    tradeStatistics(tr, n, o, w, out);
    const double traded = out[kTurnover];

    const double* r = b.returns.data();
    const double* dd = b.drawdown.data();
    const double* eq = b.equity.data();
    const bool haveEquity = b.equity.size() == n;
    const double capital = o.capital;
    if (n == 0) {
        for (int k : {kTotalReturn, kAnnualReturn, kAnnualVolatility, kSharpe, kSortino,
                      kMaxDrawdown, kCalmar, kUlcerIndex, kLongestDrawdownBars, kTurnover}) {
            out[k] = na;
        }
        return;
    }

    // The per-bar figures in three passes instead of one per R call: each
    // accumulator still adds the same terms in the same order and precision
    // as the R function it stands for (sum(), mean() with its correction
    // pass, var() about the corrected mean), so the figures are R's; what
    // changes is that the independent long-double sums share a loop, which
    // is most of the cost on long series.
    //
    // Pass 1: the drawdown's minimum (as R's min(): any NA wins, else the
    // last NaN), its squares and runs; sum(r), which is also the first pass
    // of mean(r); sum(pmin(r, 0)^2); and the first pass of the mean value of
    // the account (the equity in relative mode, capital plus equity in
    // absolute mode). Pass 2: the correction of mean() for the returns and
    // the account. Both are compiled once per mode, so that the loops test
    // nothing but their data.
    double low = std::numeric_limits<double>::infinity();
    double lowNaN = 0;
    bool ddNaN = false;
    long double squares = 0, sumR = 0, downSquares = 0, sumV = 0;
    int belowRun = 0, longestBelow = 0;
    const long double count = static_cast<long double>(n);
    long double meanR = 0, meanV = 0;
    auto passes = [&](auto relativeMode) {
        constexpr bool rel = decltype(relativeMode)::value;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = dd[i];
            if (std::isnan(d)) {
                if (!isRNA(lowNaN)) lowNaN = d;
                ddNaN = true;
            } else if (d < low) {
                low = d;
            }
            squares += d * d;
            // Selections rather than branches: the signs of the returns and
            // of the drawdown change too often to be predicted.
            belowRun = d < 0 ? belowRun + 1 : 0;
            longestBelow = std::max(longestBelow, belowRun);
            const double ri = r[i];
            sumR += ri;
            // pmin(r, 0)^2: 0 above 0, r^2 otherwise (NaN stays NaN).
            const double rr = ri * ri;
            downSquares += 0.0 < ri ? 0.0 : rr;
            const double e = haveEquity ? eq[i] : 0;
            if (rel) {
                sumV += e;
            } else {
                sumV += capital + e;
            }
        }
        meanR = sumR / count;
        meanV = sumV / count;
        const bool fixR = std::isfinite(static_cast<double>(meanR));
        const bool fixV = haveEquity && std::isfinite(static_cast<double>(meanV));
        if (fixR || fixV) {
            long double tR = 0, tV = 0;
            for (std::size_t i = 0; i < n; ++i) {
                tR += (r[i] - meanR);
                const double e = haveEquity ? eq[i] : 0;
                if (rel) {
                    tV += (e - meanV);
                } else {
                    tV += ((capital + e) - meanV);
                }
            }
            if (fixR) meanR += tR / count;
            if (fixV) meanV += tV / count;
        }
    };
    if (o.relative) {
        passes(std::true_type{});
    } else {
        passes(std::false_type{});
    }
    const double meanOfR = static_cast<double>(meanR);
    const double account = static_cast<double>(meanV);
    // 0 - min() rather than -min(): no drawdown gives +0, not -0.
    const double mdd = 0 - (ddNaN ? lowNaN : low);
    out[kMaxDrawdown] = mdd;
    out[kUlcerIndex] = std::sqrt(static_cast<double>(squares) / static_cast<double>(n));
    out[kLongestDrawdownBars] = ddNaN ? na : longestBelow;

    // The money traded over the mean value of the account, per year.
    out[kTurnover] = !o.account || !haveEquity || std::isnan(account) || account <= 0
                         ? na
                         : traded / account / static_cast<double>(n) *
                               (o.annualise ? o.periodsPerYear : 1);

    const double sd = rSd(r, n, meanOfR, na);
    // The excess returns: the returns themselves without a risk-free return
    // (the common case, and every sweep row).
    const double* e = r;
    double mu = meanOfR;
    double se = sd;
    if (b.riskFree.size() > 0) {
        w.excess.resize(n);
        const bool one = b.riskFree.size() == 1;
        for (std::size_t i = 0; i < n; ++i) w.excess[i] = r[i] - b.riskFree[one ? 0 : i];
        e = w.excess.data();
        mu = rMean(e, n);
        if (!one) se = rSd(e, n, mu, na);
        downSquares = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double ee = e[i] * e[i];
            downSquares += 0.0 < e[i] ? 0.0 : ee;
        }
    }
    double total;
    if (!o.relative) {
        total = static_cast<double>(sumR);
    } else if (haveEquity) {
        total = eq[n - 1] / capital - 1;
    } else {
        long double p = 1;
        for (std::size_t i = 0; i < n; ++i) p *= (1 + r[i]);
        total = static_cast<double>(p) - 1;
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

}  // namespace vostrel

#endif
