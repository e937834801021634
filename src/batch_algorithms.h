// Many level sets played over one trade list, each reduced at once to the
// statistics of backtest_stats(): the path of a parameter sweep whose rows
// share their trades and differ only in levels, tick, costs and sizing. Each
// set goes through backtestLedger() exactly as one backtest() call does, into
// per-thread scratch bars, and its figures are taken from those bars with
// the same arithmetic R uses, so that nothing per bar is ever handed to R.
//
// Which figures are bit-identical to backtest() + backtest_stats(): all of
// them on a platform whose R has long double (x86-64 Linux, macOS on Intel):
// the sums, means and the variance below accumulate in long double in the
// order R's summary.c and cov.c do, the median is R's (the mean of the two
// middle values for an even count), and the powers go through pow() as
// R_pow() does. Where long double is plain double (arm64 macOS, valgrind)
// R does the same in double and so does this, so the figures still agree;
// the documented promise is 1e-12 relative, which also covers a libm whose
// pow() or sqrt() rounds the last bit differently from R's build.
//
// Sets are independent: each is computed by one thread from start to end
// with the same code, so the results do not depend on the number of threads.
// No R API is touched here; the caller reads and checks every input and
// sizes every output before the call. Each thread sizes its own scratch on
// its first set, so that the allocation and the first touch of its pages
// are spread over the threads rather than done on R's thread.
#ifndef VOSTREL_BATCH_ALGORITHMS_H
#define VOSTREL_BATCH_ALGORITHMS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>


#include "arrays.h"
#include "interrupts.h"
#include "ledger_algorithms.h"

namespace vostrel {

// The trades shared by every set (0-based bars, as LedgerSignals has them).
struct BatchTrades {
    ConstArray<int> entries;
    ConstArray<int> exits;
    ConstArray<int> sides;
    ConstArray<double> weights;
};

// One value per set of every level and execution setting (element j is set
// j). Logical settings are R's ints (nonzero is true).
struct BatchLevels {
    ConstArray<double> stopLoss;      // NA (NaN): no stop
    ConstArray<double> stopTrailing;
    ConstArray<double> profitTarget;
    ConstArray<int> maxDuration;      // 0: no limit
    ConstArray<double> tickSize;
    ConstArray<int> nextOpen;
    ConstArray<double> commission;
    ConstArray<double> commissionFixed;
    ConstArray<double> slippage;
    ConstArray<double> capital;
    ConstArray<double> size;
    ConstArray<int> sizeType;
    ConstArray<int> wholeUnits;
    ConstArray<int> relative;
};

struct BatchOptions {
    bool annualise;         // false: no bars a year, per-bar Sharpe ratio
    double periodsPerYear;
    double na;              // the value written for a figure R gives as NA
    int threads;
};

// The statistics of every set, in the columns of backtest_stats().
struct BatchStats {
    ArrayView<int> trades;
    ArrayView<int> longTrades;
    ArrayView<int> shortTrades;
    ArrayView<double> winRate;
    ArrayView<double> avgGain;
    ArrayView<double> medianGain;
    ArrayView<double> profitFactor;
    ArrayView<double> totalReturn;
    ArrayView<double> annualReturn;
    ArrayView<double> annualVolatility;
    ArrayView<double> sharpe;
    ArrayView<double> maxDrawdown;
    ArrayView<double> exposure;
    ArrayView<double> avgBars;
    ArrayView<double> sortino;
    ArrayView<double> calmar;
    ArrayView<double> ulcerIndex;
    ArrayView<double> avgWin;
    ArrayView<double> avgLoss;
    ArrayView<double> expectancy;
    ArrayView<int> maxConsecutiveLosses;
    ArrayView<int> longestDrawdownBars;
    ArrayView<double> fees;
    ArrayView<double> turnover;
    ArrayView<int> failed;  // 1 where the ledger threw (a fill on a missing price)
};

// What one thread reuses from set to set: the per-bar account, the per-trade
// levels of the set in hand and the trades it booked. Sized once.
struct BatchScratch {
    std::vector<double> returns, equity, drawdown;
    std::vector<double> stopLoss, stopTrailing, profitTarget, gains, wins, losses, pnl;
    std::vector<int> maxDuration;
    std::vector<LedgerTrade> booked;

    void size(std::size_t n, std::size_t m) {
        returns.resize(n);
        equity.resize(n);
        drawdown.resize(n);
        stopLoss.resize(m);
        stopTrailing.resize(m);
        profitTarget.resize(m);
        maxDuration.resize(m);
        gains.reserve(m);
        wins.reserve(m);
        losses.reserve(m);
        pnl.reserve(m);
        booked.reserve(m);
    }
};

namespace batch {

// R's mean() of doubles: a long-double sum over the count, then one pass of
// correction by the mean residual (when the first mean is finite).
inline double rMean(const double* x, std::size_t n) {
    long double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += x[i];
    s /= static_cast<long double>(n);
    if (std::isfinite(static_cast<double>(s))) {
        long double t = 0;
        for (std::size_t i = 0; i < n; ++i) t += (x[i] - s);
        s += t / static_cast<long double>(n);
    }
    return static_cast<double>(s);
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

// R's `^` on doubles.
inline double rPow(double x, double y) {
    if (y == 2.0) return x * x;
    if (x == 1.0 || y == 0.0) return 1.0;
    return std::pow(x, y);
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

// stats_ratio(): a / b for a denominator that is a size; Inf when it is 0
// and the numerator positive, NA when neither says anything.
inline double rRatio(double a, double b, double na) {
    if (std::isnan(a) || std::isnan(b)) return na;
    if (b > 0) return a / b;
    return a > 0 ? std::numeric_limits<double>::infinity() : na;
}

// The mean, NA for no values.
inline double meanOrNA(const std::vector<double>& v, double na) {
    return v.empty() ? na : rMean(v.data(), v.size());
}

// The figures of one set from its booked trades and its bars: the arithmetic
// of backtest_stats() (with no risk-free return, as sweeps rank) step for
// step, each sum in the order and precision R takes it.
inline void setStatistics(const BatchTrades& tr, const LedgerSettings& s,
                          BatchScratch& w, std::size_t n, const BatchOptions& o,
                          const BatchStats& out, std::size_t j) {
    const double na = o.na;
    const std::size_t m = w.booked.size();
    int longs = 0, shorts = 0, wins = 0;
    int losingRun = 0, longestLosing = 0;
    bool pnlNA = false;
    long double bars = 0, fees = 0, traded = 0;
    w.gains.clear();
    w.wins.clear();
    w.losses.clear();
    w.pnl.clear();
    for (const LedgerTrade& t : w.booked) {
        const int side = tr.sides[t.trade];
        if (side > 0) ++longs;
        if (side < 0) ++shorts;
        if (std::isnan(t.pnl)) pnlNA = true;
        if (t.pnl > 0) {
            ++wins;
            w.wins.push_back(t.ret);
        }
        if (t.pnl < 0) {
            w.losses.push_back(t.ret);
            longestLosing = std::max(longestLosing, ++losingRun);
        } else {
            losingRun = 0;
        }
        bars += t.outcome.exitIndex - t.entryBar;
        fees += t.fees;
        traded += std::fabs(t.units) * (std::fabs(t.entryFill) + std::fabs(t.exitFill));
        w.gains.push_back(t.ret);
        w.pnl.push_back(t.pnl);
    }
    out.trades[j] = static_cast<int>(m);
    out.longTrades[j] = longs;
    out.shortTrades[j] = shorts;
    if (m > 0) {
        out.winRate[j] = rMeanCount(wins, m);
        out.avgGain[j] = rMean(w.gains.data(), m);
        out.avgBars[j] = rMeanCount(bars, m);
    } else {
        out.winRate[j] = out.avgGain[j] = out.avgBars[j] = na;
    }
    const double won = rSum(w.gains.data(), m, [](double g) { return g > 0; });
    const double lost = -rSum(w.gains.data(), m, [](double g) { return g < 0; });
    out.profitFactor[j] = lost > 0 ? won / lost
                          : won > 0 ? std::numeric_limits<double>::infinity()
                                    : na;
    out.avgWin[j] = meanOrNA(w.wins, na);
    out.avgLoss[j] = meanOrNA(w.losses, na);
    out.expectancy[j] = meanOrNA(w.pnl, na);
    out.maxConsecutiveLosses[j] = m == 0 || pnlNA ? kIntNA : longestLosing;
    out.fees[j] = static_cast<double>(fees);
    out.medianGain[j] = m > 0 ? rMedian(w.gains, na) : na;

    // sum(tr$Bars) is an integer sum in R, exact, then over n in double.
    out.exposure[j] = static_cast<double>(bars) / static_cast<double>(n);

    // The per-bar figures in three passes instead of one per R call: each
    // accumulator still adds the same terms in the same order and precision
    // as the R function it stands for (sum(), mean() with its correction
    // pass, var() about the corrected mean), so the figures are unchanged;
    // what changes is that the independent long-double sums share a loop,
    // which is most of the cost of a set on long series.
    //
    // Pass 1: the drawdown's minimum, squares and runs; sum(r), which is also
    // the first pass of mean(r) and var(r); sum(pmin(r, 0)^2); and the first
    // pass of the mean value of the account (the equity in relative mode,
    // capital plus equity in absolute mode). Pass 2: the correction of
    // mean() for the returns and the account. Both are compiled once per
    // mode, so that the loops test nothing but their data.
    const double* r = w.returns.data();
    const double* eq = w.equity.data();
    const double* dd = w.drawdown.data();
    const double capital = s.capital;
    const bool relative = s.relative;
    double low = dd[0];
    long double squares = 0, sumR = 0, downSquares = 0, sumV = 0;
    int belowRun = 0, longestBelow = 0;
    const long double count = static_cast<long double>(n);
    long double meanR = 0, meanV = 0;
    auto passes = [&](auto relativeMode) {
        constexpr bool rel = decltype(relativeMode)::value;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = dd[i];
            low = std::min(low, d);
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
            if (rel) {
                sumV += eq[i];
            } else {
                sumV += capital + eq[i];
            }
        }
        meanR = sumR / count;
        meanV = sumV / count;
        const bool fixR = std::isfinite(static_cast<double>(meanR));
        const bool fixV = std::isfinite(static_cast<double>(meanV));
        if (fixR || fixV) {
            long double tR = 0, tV = 0;
            for (std::size_t i = 0; i < n; ++i) {
                tR += (r[i] - meanR);
                if (rel) {
                    tV += (eq[i] - meanV);
                } else {
                    tV += ((capital + eq[i]) - meanV);
                }
            }
            if (fixR) meanR += tR / count;
            if (fixV) meanV += tV / count;
        }
    };
    if (relative) {
        passes(std::true_type{});
    } else {
        passes(std::false_type{});
    }
    const double mdd = 0 - low;
    out.maxDrawdown[j] = mdd;
    out.ulcerIndex[j] = std::sqrt(static_cast<double>(squares) / static_cast<double>(n));
    out.longestDrawdownBars[j] = longestBelow;
    const double mu = static_cast<double>(meanR);
    const double meanValue = static_cast<double>(meanV);

    // Pass 3: var(r) about the corrected mean rounded to double, as cov.c
    // takes it.
    double sd = na;
    if (n > 1) {
        const long double xm = mu;
        long double q = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const long double d = r[i] - xm;
            q += d * d;
        }
        sd = std::sqrt(static_cast<double>(q / static_cast<long double>(static_cast<long>(n) - 1)));
    }

    const double total = relative ? eq[n - 1] / capital - 1 : static_cast<double>(sumR);
    const double ratio = std::isnan(sd) || sd == 0 ? na : mu / sd;
    const double downside =
        std::sqrt(static_cast<double>(downSquares) / static_cast<double>(n));
    const double sortino = rRatio(mu, downside, na);
    const double scale = o.annualise ? std::sqrt(o.periodsPerYear) : 1;
    out.totalReturn[j] = total;
    out.sharpe[j] = ratio * scale;
    out.sortino[j] = sortino * scale;
    const double p = o.periodsPerYear;
    // No compounded rate leads to a final equity of 0 or less.
    const double annual = !o.annualise              ? na
                          : relative && total <= -1 ? na
                          : relative   ? rPow(1 + total, p / static_cast<double>(n)) - 1
                                       : mu * p;
    out.annualReturn[j] = annual;
    out.annualVolatility[j] = o.annualise ? sd * std::sqrt(p) : na;
    out.calmar[j] = rRatio(annual, mdd, na);

    // The money traded over the mean value of the account, per year.
    out.turnover[j] = std::isnan(meanValue) || meanValue <= 0
                          ? na
                          : static_cast<double>(traded) / meanValue / static_cast<double>(n) *
                                (o.annualise ? p : 1);
}

inline void failSet(const BatchStats& out, std::size_t j, double na) {
    out.trades[j] = out.longTrades[j] = out.shortTrades[j] = 0;
    out.maxConsecutiveLosses[j] = out.longestDrawdownBars[j] = 0;
    for (ArrayView<double> v : {out.winRate, out.avgGain, out.medianGain, out.profitFactor,
                                out.totalReturn, out.annualReturn, out.annualVolatility,
                                out.sharpe, out.maxDrawdown, out.exposure, out.avgBars,
                                out.sortino, out.calmar, out.ulcerIndex, out.avgWin,
                                out.avgLoss, out.expectancy, out.fees, out.turnover}) {
        v[j] = na;
    }
    out.failed[j] = 1;
}

// One set, start to end, on one thread's scratch.
inline void playSet(const Bars& bars, const BatchTrades& tr, const BatchLevels& lv,
                    const BatchOptions& o, const BatchStats& out, BatchScratch& w,
                    std::size_t j) {
    const std::size_t n = bars.close.size();
    const std::size_t m = tr.entries.size();
    if (w.returns.size() != n || w.stopLoss.size() != m) w.size(n, m);
    std::fill(w.stopLoss.begin(), w.stopLoss.end(), lv.stopLoss[j]);
    std::fill(w.stopTrailing.begin(), w.stopTrailing.end(), lv.stopTrailing[j]);
    std::fill(w.profitTarget.begin(), w.profitTarget.end(), lv.profitTarget[j]);
    std::fill(w.maxDuration.begin(), w.maxDuration.end(), lv.maxDuration[j]);
    const LedgerSignals signals{tr.entries,
                                tr.exits,
                                tr.sides,
                                tr.weights,
                                ConstArray<double>(w.stopLoss.data(), m),
                                ConstArray<double>(w.stopTrailing.data(), m),
                                ConstArray<double>(w.profitTarget.data(), m),
                                ConstArray<int>(w.maxDuration.data(), m)};
    LedgerSettings s;
    s.tickSize = lv.tickSize[j];
    s.nextOpen = lv.nextOpen[j] != 0;
    s.commission = lv.commission[j];
    s.commissionFixed = lv.commissionFixed[j];
    s.slippage = lv.slippage[j];
    s.capital = lv.capital[j];
    s.size = lv.size[j];
    s.sizeType = lv.sizeType[j];
    s.wholeUnits = lv.wholeUnits[j] != 0;
    s.relative = lv.relative[j] != 0;
    const LedgerBars account{ArrayView<double>(w.returns.data(), n),
                             ArrayView<double>(w.equity.data(), n),
                             ArrayView<double>(w.drawdown.data(), n)};
    // Off R's thread no interrupt check may run: the calling thread of
    // batchBacktest() polls while the sets are played.
    InterruptPoll quiet;
    try {
        backtestLedger(bars, signals, s, w.booked, account, quiet);
    } catch (const std::invalid_argument&) {
        // A fill on a missing price: the caller replays the set alone for
        // the message backtest() gives.
        failSet(out, j, o.na);
        return;
    }
    out.failed[j] = 0;
    setStatistics(tr, s, w, n, o, out, j);
}

}  // namespace batch

// Plays the `k` sets of `levels` over the trades `trades` on `bars` (n >= 1)
// and writes their statistics to `out` (k each). `scratch` holds one entry
// per thread, which that thread sizes on its first set.
//
// The sets are shared out to `scratch.size()` worker threads, which take the
// next set as they finish one. The calling thread plays no set: it waits
// for the workers and calls `poll` every few milliseconds, so that the
// caller's check for a user interrupt runs on the thread that may run it
// while the workers compute. Whatever leaves this function (a normal end,
// an exception thrown by `poll`, a thread that could not be started), every
// worker has been told to stop after its current set and has been joined:
// no thread outlives the call. A thread that cannot be started throws
// std::system_error, which is passed on as one with a message that says so.
// Exceptions of the sets other than a missing fill price (memory) are
// caught inside the workers and the first, by set, is rethrown once all
// are done.
template <class Poll>
inline void batchBacktest(const Bars& bars, const BatchTrades& trades,
                          const BatchLevels& levels, std::size_t k, const BatchOptions& o,
                          const BatchStats& out, std::vector<BatchScratch>& scratch, Poll&& poll) {
    struct Crew {
        std::mutex lock;
        std::condition_variable finished;
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        std::size_t running = 0;
        std::exception_ptr error;
        std::size_t errorSet = 0;
        std::vector<std::thread> threads;
        // Stops and joins every worker that was started, on every way out.
        ~Crew() {
            stop = true;
            for (std::thread& t : threads) {
                if (t.joinable()) t.join();
            }
        }
    } crew;
    crew.errorSet = k;
    const std::size_t wanted = std::max<std::size_t>(1, scratch.size());
    auto work = [&](std::size_t me) {
        for (;;) {
            if (crew.stop) break;
            const std::size_t j = crew.next++;
            if (j >= k) break;
            try {
                batch::playSet(bars, trades, levels, o, out, scratch[me], j);
            } catch (...) {
                std::lock_guard<std::mutex> guard(crew.lock);
                if (j < crew.errorSet) {
                    crew.errorSet = j;
                    crew.error = std::current_exception();
                }
            }
        }
        std::lock_guard<std::mutex> guard(crew.lock);
        --crew.running;
        crew.finished.notify_one();
    };
    crew.threads.reserve(wanted);
    for (std::size_t t = 0; t < wanted; ++t) {
        {
            std::lock_guard<std::mutex> guard(crew.lock);
            ++crew.running;
        }
        try {
            crew.threads.emplace_back(work, t);
        } catch (const std::system_error& e) {
            {
                std::lock_guard<std::mutex> guard(crew.lock);
                --crew.running;
            }
            throw std::system_error(e.code(), "could not start thread " + std::to_string(t + 1) +
                                                  " of " + std::to_string(wanted));
        }
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(crew.lock);
            if (crew.finished.wait_for(guard, std::chrono::milliseconds(20),
                                       [&] { return crew.running == 0; })) {
                break;
            }
        }
        poll();
    }
    for (std::thread& t : crew.threads) t.join();
    if (crew.error) std::rethrow_exception(crew.error);
}

}  // namespace vostrel

#endif
