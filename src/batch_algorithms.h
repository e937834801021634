// Many level sets played over one trade list, each reduced at once to the
// statistics of backtest_stats(): the path of a parameter sweep whose rows
// share their trades and differ only in levels, tick, costs and sizing. Each
// set goes through backtestLedger() exactly as one backtest() call does, but
// its equity curve goes straight to the statistics (BarStatistics, through
// which backtest_stats() reads a backtest's per-bar series as well), which
// keep only the bars that are not part of a long flat stretch: nothing per
// bar is ever handed to R or written out in full, and a row agrees with
// backtest() + backtest_stats() bit for bit.
//
// Sets are independent: each is computed by one thread from start to end
// with the same code, so the results do not depend on the number of threads.
// A thread takes a few sets at a time and runs the passes of their
// statistics side by side, each set in sums of its own (see
// BarStatistics::sums()), which changes nothing in any set's arithmetic.
// No R API is touched here; the caller reads and checks every input and
// sizes every output before the call. Each thread sizes its own scratch on
// its first set, so that the allocation and the first touch of its pages
// are spread over the threads rather than done on R's thread (the interface
// keeps small scratch from one call to the next, which is then sized
// already).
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
#include "statistics_algorithms.h"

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
struct BatchSetColumns {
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
    // Entry orders and re-entry.
    ConstArray<int> entryOrder;
    ConstArray<double> entryOffset;
    ConstArray<int> entryExpiry;
    ConstArray<int> reenter;
    ConstArray<int> cooldown;
    // Financing and margin calls, one value per set (all four empty for
    // none), and the bar times the rates accrue over (n, shared by every
    // set; empty when no set has a rate above 0).
    ConstArray<double> borrowRate;
    ConstArray<double> cashRate;
    ConstArray<int> cashInterest;
    ConstArray<double> maintenanceMargin;
    ConstArray<double> times;
};

struct BatchOptions {
    bool annualise;         // false: no bars a year, per-bar Sharpe ratio
    double periodsPerYear;
    double na;              // the value written for a figure R gives as NA
    int threads;
};

// The statistics of every set, in the columns of backtest_stats(): for
// each statistic of kStatistics the column of its type (the other is empty).
struct BatchStats {
    ArrayView<double> doubles[kStatisticCount];
    ArrayView<int> ints[kStatisticCount];
    ArrayView<int> failed;  // 1 where the ledger threw (a fill on a missing price)
    // What backtest() reports beside its statistics: the entry orders
    // cancelled unfilled, and the financing paid (earned: below 0).
    ArrayView<int> cancelled;
    ArrayView<double> financing;
};

// The sink of the equity curve (see LedgerBars) that hands every bar to the
// statistics.
class StatisticsSink {
public:
    explicit StatisticsSink(BarStatistics& bars) : bars_(&bars) {}
    struct Writer {
        BarStatistics::Writer to;
        void bar(std::size_t, double r, double e, double d) { to.bar(r, e, d); }
        void repeat(std::size_t k, std::size_t end) { to.repeat(end - k); }
    };
    Writer writer(std::size_t k, std::size_t end) const { return Writer{bars_->writer(end - k)}; }
    void keep(const Writer& w) const { bars_->keep(w.to); }
    void bar(std::size_t, double r, double e, double d) const { bars_->bar(r, e, d); }
    void repeat(std::size_t k, std::size_t end) const { bars_->repeat(end - k); }

private:
    BarStatistics* bars_;
};

// One set that a thread has in hand: its bars as its ledger gave them, the
// trades it booked and its rules.
struct BatchSlot {
    BarStatistics account;
    std::vector<LedgerTrade> booked;
    ExecutionRules rules;
    std::size_t set = 0;
    bool played = false;  // false: its ledger threw, the set failed
};

// What one thread reuses from group to group: the per-trade levels of the
// set in hand, the sets of its group (see batchGroup()) and the booked
// trades of one as the columns of the statistics. Sized on first use.
struct BatchScratch {
    std::size_t n = 0;
    std::vector<double> stopLoss, stopTrailing, profitTarget;
    std::vector<int> maxDuration;
    std::vector<BatchSlot> slots;
    // The booked trades as the columns computeStatistics() reads.
    std::vector<double> gains, pnl, sides, fees, units, entryFill, exitFill;
    std::vector<int> bars;
    StatisticsScratch statistics;

    void size(std::size_t count, std::size_t m, std::size_t group) {
        n = count;
        stopLoss.resize(m);
        stopTrailing.resize(m);
        profitTarget.resize(m);
        maxDuration.resize(m);
        slots.resize(group);
        for (BatchSlot& slot : slots) slot.booked.reserve(m);
        for (std::vector<double>* v : {&gains, &pnl, &sides, &fees, &units, &entryFill, &exitFill}) {
            v->reserve(m);
        }
        bars.reserve(m);
    }
};

namespace batch {

// The figures of one set from its booked trades and its bars, whose passes
// gave `sums`, by the arithmetic of backtest_stats() (with no risk-free
// return, as sweeps rank).
inline void setStatistics(const BatchTrades& tr, const BatchSlot& slot,
                          const BarStatistics::Sums& sums, BatchScratch& w,
                          const BatchOptions& o, const BatchStats& out) {
    const ExecutionRules& s = slot.rules;
    const std::size_t j = slot.set;
    for (std::vector<double>* v :
         {&w.gains, &w.pnl, &w.sides, &w.fees, &w.units, &w.entryFill, &w.exitFill}) {
        v->clear();
    }
    w.bars.clear();
    for (const LedgerTrade& t : slot.booked) {
        w.gains.push_back(t.ret);
        w.pnl.push_back(t.pnl);
        w.sides.push_back(tr.sides[t.trade]);
        w.bars.push_back(t.outcome.exitIndex - t.entryBar);
        w.fees.push_back(t.fees);
        w.units.push_back(t.units);
        w.entryFill.push_back(t.entryFill);
        w.exitFill.push_back(t.exitFill);
    }
    const std::size_t m = slot.booked.size();
    auto column = [m](const std::vector<double>& v) { return ConstArray<double>(v.data(), m); };
    const StatisticsTrades trades{column(w.gains), column(w.pnl), column(w.sides),
                                  ConstArray<int>(w.bars.data(), m), column(w.fees),
                                  column(w.units), column(w.entryFill), column(w.exitFill)};
    StatisticsOptions options;
    options.relative = s.relative;
    options.capital = s.capital;
    options.annualise = o.annualise;
    options.periodsPerYear = o.periodsPerYear;
    options.feesGiven = false;
    options.fees = 0;
    options.account = true;
    options.na = o.na;
    double figures[kStatisticCount];
    computeStatistics(trades, slot.account, sums, options, w.statistics, figures);
    for (std::size_t k = 0; k < kStatisticCount; ++k) {
        const double v = figures[k];
        if (kStatistics[k].integer) {
            out.ints[k][j] = std::isnan(v) ? kIntNA : static_cast<int>(v);
        } else {
            out.doubles[k][j] = v;
        }
    }
}

inline void failSet(const BatchStats& out, std::size_t j, double na) {
    for (std::size_t k = 0; k < kStatisticCount; ++k) {
        if (kStatistics[k].integer) {
            out.ints[k][j] = 0;
        } else {
            out.doubles[k][j] = na;
        }
    }
    out.failed[j] = 1;
    out.cancelled[j] = 0;
    out.financing[j] = na;
}

// The ledger of set j into `slot`, on one thread's scratch.
inline void playLedger(const Bars& bars, const BatchTrades& tr, const BatchSetColumns& lv,
                       const BatchOptions& o, const BatchStats& out, BatchScratch& w,
                       BatchSlot& slot, std::size_t j) {
    const std::size_t n = bars.close.size();
    const std::size_t m = tr.entries.size();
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
    ExecutionRules& s = slot.rules;
    s = ExecutionRules();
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
    s.entryOrder = lv.entryOrder[j];
    s.entryOffset = lv.entryOffset[j];
    s.entryExpiry = lv.entryExpiry[j];
    s.reenter = lv.reenter[j] != 0;
    s.cooldown = lv.cooldown[j];
    if (lv.borrowRate.size() != 0) {
        s.borrowRate = lv.borrowRate[j];
        s.cashRate = lv.cashRate[j];
        s.cashInterest = lv.cashInterest[j] != 0;
        s.maintenanceMargin = lv.maintenanceMargin[j];
        s.times = lv.times;
    }
    slot.set = j;
    slot.played = false;
    slot.account.start(s.relative, s.capital, n);
    const StatisticsSink account(slot.account);
    // Off R's thread no interrupt check may run: the calling thread of
    // batchBacktest() polls while the sets are played.
    InterruptPoll quiet;
    LedgerSummary summary{0, -1, 0};
    try {
        summary = backtestLedger(bars, signals, s, slot.booked, account, quiet);
    } catch (const std::invalid_argument&) {
        // A fill on a missing price: the caller replays the set alone for
        // the message backtest() gives.
        failSet(out, j, o.na);
        return;
    }
    out.failed[j] = 0;
    out.cancelled[j] = summary.cancelled;
    out.financing[j] = summary.financing;
    slot.played = true;
}

// The sets `first` .. `first + count - 1` (count at most the thread's
// group), start to end on one thread's scratch: each through its ledger,
// then the passes of their statistics side by side (BarStatistics::sums()),
// then the rest of each one's figures.
inline void playGroup(const Bars& bars, const BatchTrades& tr, const BatchSetColumns& lv,
                      const BatchOptions& o, const BatchStats& out, BatchScratch& w,
                      std::size_t group, std::size_t first, std::size_t count) {
    const std::size_t n = bars.close.size();
    const std::size_t m = tr.entries.size();
    if (w.n != n || w.stopLoss.size() != m || w.slots.size() != group) w.size(n, m, group);
    const BarStatistics* accounts[BarStatistics::kGroup];
    BatchSlot* played[BarStatistics::kGroup];
    std::size_t k = 0;
    for (std::size_t g = 0; g < count; ++g) {
        BatchSlot& slot = w.slots[g];
        playLedger(bars, tr, lv, o, out, w, slot, first + g);
        if (slot.played) {
            accounts[k] = &slot.account;
            played[k++] = &slot;
        }
    }
    BarStatistics::Sums sums[BarStatistics::kGroup];
    BarStatistics::sums(accounts, k, o.na, sums);
    for (std::size_t g = 0; g < k; ++g) setStatistics(tr, *played[g], sums[g], w, o, out);
}

// The sets one thread takes at a time on `n` bars, `k` sets over `threads`
// threads: as many as BarStatistics::sums() takes side by side, fewer where
// their bars would take more than some 8 MB (three doubles a bar each) or
// where the threads would otherwise be left without sets.
inline std::size_t batchGroup(std::size_t n, std::size_t k, std::size_t threads) {
    const std::size_t bytes = std::size_t{8} << 20;
    std::size_t group =
        std::min(BarStatistics::kGroup, bytes / (3 * sizeof(double) * std::max<std::size_t>(n, 1)));
    group = std::min(group, k / (2 * std::max<std::size_t>(threads, 1)));
    return std::max<std::size_t>(group, 1);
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
                          const BatchSetColumns& levels, std::size_t k, const BatchOptions& o,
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
    const std::size_t group = batch::batchGroup(bars.close.size(), k, wanted);
    auto work = [&](std::size_t me) {
        for (;;) {
            if (crew.stop) break;
            const std::size_t j = crew.next.fetch_add(group);
            if (j >= k) break;
            try {
                batch::playGroup(bars, trades, levels, o, out, scratch[me], group, j,
                                 std::min(group, k - j));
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
