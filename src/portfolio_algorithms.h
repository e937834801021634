// One strategy over many instruments booked in one pass over the union of
// their bar times. Each instrument has its own bars, trade list and costs;
// the instruments share one cash account (or have one each). Every time is
// booked in the order of its bars' price path, instrument by instrument at
// each step: with next-open fills, first the fills at the open (exits the
// previous close decided, levels the open gaps through), then the entries
// at the open, funded by the cash after those fills, then the stops and
// targets touched inside the bars (the entries' own bars included) and the
// fills at the close, which come too late to fund an entry at the open;
// with close fills, every exit of the time before the entries at the
// close. An instrument with no bar on a time can neither trade nor be
// stopped on it and is valued at its last close. An account whose equity
// at a close is 0 or less is ruined: its positions are closed at that
// close and it enters nothing afterwards.
//
// The trades are played by the same bar paths as backtestLedger(), one bar
// at a time, so that a portfolio of one instrument books exactly what the
// single ledger books. A trade's exit depends only on its own bars and
// levels, so it is played through them when it is entered (see
// PortfolioBook); the account decides only whether it is entered, its size
// and, on a ruin, its liquidation. Bars are 0-based; the caller has checked
// the trade lists against the bars as for backtestLedger() (so that no
// entry falls on a bar its instrument's previous trade was held through)
// and every instrument's times (0 .. times - 1, strictly increasing).
//
// Entry orders, re-entry, financing, margin calls, sessions and scaling
// need the account on every time: with any of them the portfolio is booked time by
// time instead (PortfolioTimeBook), by the same steps, so that every
// result without them stays what PortfolioBook makes.
#ifndef VOSTREL_PORTFOLIO_ALGORITHMS_H
#define VOSTREL_PORTFOLIO_ALGORITHMS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arrays.h"
#include "interrupts.h"
#include "ledger_algorithms.h"
#include "ledger_steps.h"
#include "scaling_algorithms.h"
#include "trades_algorithms.h"

namespace vostrel {

// What an entry does when it needs more cash than the account has free.
enum CashLimit : int { kCashCut = 0, kCashSkip = 1, kCashBorrow = 2 };

// One instrument: its bars, the time of each of them on the union of all
// times (none when it has a bar on every time), its trade list and its
// costs and sizing (the `capital`, `nextOpen`
// and `relative` of `settings` are those of the portfolio).
struct PortfolioInstrument {
    Bars bars;
    ConstArray<int> times;
    LedgerSignals signals;
    ExecutionRules rules;
    // With scaling (PortfolioSettings::scaled): the target of each bar, the
    // indicator after the holding-time limits, whose sign runs are the
    // signals; else empty.
    ConstArray<double> targets{};
};

struct PortfolioSettings {
    bool nextOpen;
    bool relative;
    double capital;  // of the whole portfolio
    bool shared;     // one cash account; else capital / k for each instrument
    int cashLimit;   // CashLimit
    // The rules of the account, all off by default: interest on its cash
    // (annual, actual/365, over `seconds`, the time of each time in
    // seconds, read only with a rate above 0), margin calls, and one
    // session for all instruments (the SessionBar of each time, or empty).
    double cashRate = 0;
    bool cashInterest = false;
    double maintenanceMargin = 0;
    ConstArray<double> seconds{};
    ConstArray<int> session{};
    bool flatAtClose = false;
    // Scaling: the indicator's value is the target position, played as
    // bookScaledLedger() plays it (by PortfolioTimeBook only).
    bool scaled = false;
    // Some rule needs the account booked time by time (PortfolioTimeBook):
    // entry orders, re-entry, financing, margin calls, a session or scaling.
    bool perTime = false;
};

// A trade entered, with its instrument and the times of its fills.
struct PortfolioTrade {
    std::size_t instrument;
    int entryTime;
    int exitTime;
    LedgerTrade trade;
};

// A fill of a scaled position, with its instrument and time; its `row` is
// the position's place among the entries (the row of the trade table).
struct PortfolioFill {
    std::size_t instrument;
    int time;
    LedgerFill fill;
};

// The per-time results: `returns`, `equity` and `drawdown` of the whole
// portfolio and its `cash` (times elements each), and the market value of
// each instrument's position (times x k, column by column; not written
// when empty).
struct PortfolioBars {
    LedgerBars curve;
    ArrayView<double> cash;
    ArrayView<double> value;
};

// Per instrument: the trades not entered, and of those entered, the ones cut
// to the cash, the entry orders cancelled, and the time its account was
// ruined (or -1); the first time the portfolio's equity was 0 or less, or
// -1; the trades booked in the order of their entries (by time, then
// instrument), as positions in the list of trades booked; the financing of
// all the accounts.
struct PortfolioSummary {
    std::vector<int> skipped;
    std::vector<int> cut;
    std::vector<int> cancelled;
    double financing = 0;  // paid in all (earned: below 0)
    std::vector<int> accountRuined;
    int ruined;
    std::vector<std::size_t> order;
    std::vector<PortfolioFill> fills;  // with scaling, in the order they were made
};

// Free cash below this fraction of the equity is the rounding residue of
// cash spent, not money: it buys nothing.
constexpr double kDustCash = 1e-9;

// An entry sized to all the free cash spends it, but its spend worked back
// from its units (u * f + 2 * fees) rounds: it can exceed the cash by a few
// ulps. A spend above the free cash by at most 8 * DBL_EPSILON of it (about
// 1.8e-15; the roundings of the sizing and of the spend come to about half
// that) fits, so that an entry the cash pays for is neither cut nor skipped
// by rounding, as it is not in backtestLedger(), and the cash goes below 0
// by at most that.
constexpr double kSpendRounding = 8 * std::numeric_limits<double>::epsilon();

namespace detail {

// The units (unsigned) of an entry of `units` at the fill `fill` that the
// free cash `free` allows under the cash limit `cashLimit`: the units
// themselves when the entry's value and fees, and the fees its exit will
// cost at the same fill (kept back from then on), fit the cash, or with
// kCashBorrow; else with kCashCut the largest size the cash pays for
// (`cut` set), and 0 (skipped) with kCashSkip or when the cash pays for
// none.
inline double cashLimitedUnits(const ExecutionRules& ls, int cashLimit, double units,
                               double free, double fill, bool& cut) {
    cut = false;
    if (cashLimit == kCashBorrow) return units;
    const double most = free + kSpendRounding * free;
    const auto exceeds = [&](double u) { return u * fill + 2 * fillFees(ls, u, fill) > most; };
    if (!exceeds(units)) return units;
    if (cashLimit == kCashSkip) return 0;
    double less = roundUnits(ls, unitsPaidBy(ls, free, fill));
    // The division rounds: step down to the first size the cash pays for.
    for (int k = 0; k < 64 && less > 0 && exceeds(less); ++k) {
        less = ls.wholeUnits ? less - 1 : std::nextafter(less, 0.0);
    }
    if (!(less > 0) || !std::isfinite(less) || exceeds(less)) return 0;
    cut = true;
    return less;
}

// Runs `f`, an instrument's fills: a missing fill price names the
// instrument's bars by their position (0-based `i`).
template <class F>
void namingInstrument(std::size_t i, F f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        const std::string ohlc = "`ohlc`";
        const std::string rest = what.compare(0, ohlc.size(), ohlc) == 0
                                     ? what.substr(ohlc.size()) : ": " + what;
        throw std::invalid_argument("`bars[[" + std::to_string(i + 1) + "]]`" + rest);
    }
}

// The exit of a trade if it is entered, found by playing its bars on from
// its entry: the bar it is found on and that bar's time, the fill (bar,
// price, reason) and the trade's state then, and whether it is booked when
// found (a fill at the open of a bar the trade was held into, or any exit
// with fills at the close) or only once the entries at the open of that
// time are (settle()). `failure` is the error the exit raises when it is
// found (a fill price missing), else empty.
struct TradeExit {
    int bar = 0;
    int time = 0;
    int index = 0;
    double price = 0;
    int reason = 0;
    bool atOnce = false;
    TradeState entry;  // as entered
    TradeState state;
    std::string failure;
};

// An instrument while the portfolio is booked.
struct InstrumentRun {
    std::size_t bar = 0;     // its next bar to be played
    std::size_t signal = 0;  // its next signal to be entered
    bool open = false;
    bool isShort = false;
    int maxDuration = 0;
    int signalExit = 0;  // the bar on which the open trade's signal ends
    std::size_t entryBar = 0;  // while flat: the bar of the next entry, if any
    std::size_t entered = 0;   // how many trades the portfolio entered before the open one
    TradeState state;          // the open trade's, as it was entered
    PortfolioTrade booked;
    double units = 0;  // signed units held
    double exitFees = 0;  // the fees its exit will cost at the entry's fill, kept back
    // The exit of the open trade, and those of its next signals, found
    // ahead (`ahead[j]` is that of signal `aheadFrom + j`).
    TradeExit exit;
    std::vector<TradeExit> ahead;
    std::size_t aheadFrom = 0;
    // Has a bar on the time being booked; kept up to date only while a
    // trade is open and on the time of an entry, the only times it is read.
    bool hasBar = false;
};

// The account: its cash, the time it was ruined on (or -1), and the open
// positions at the prices of the fills of time `stamp`: their value, the
// cash their shorts tie up and the fees their exits keep back. Those are
// taken on the first entry of a time, once the fills before it are booked,
// and carried over its later entries, so that an entry costs one pass over
// the positions per time, not one each.
struct CashAccount {
    double cash = 0;
    int ruined = -1;
    int stamp = -1;
    double openValue = 0;
    double shortTie = 0;
    double feesKept = 0;
};

// Books the instruments `in`, which are instruments first, first + 1, ...
// of the portfolio (the numbers the trades and errors give), in one cash
// account. With `totals` the equity of the account in money is written
// there, time by time, in place of the curve of `out`.
//
// A trade's exit depends only on its own bars and levels, not on the money:
// it is found when the trade is entered, by playing the trade's bars on
// from its entry (one instrument's bars in order, as backtestLedger() reads
// them), and booked when the portfolio reaches it. The portfolio visits
// only the times on which something is booked: an entry, an exit, a
// liquidation. The equity at each close, which only a liquidation reads, is
// summed afterwards instrument by instrument, in their order, as the value
// of the positions; when it is 0 or less somewhere, the account is booked
// again with its liquidation on the first such time (nothing before that
// time depends on it).
class PortfolioBook {
public:
    PortfolioBook(const std::vector<PortfolioInstrument>& in, const PortfolioSettings& s,
                  int times, std::vector<PortfolioTrade>& trades, const PortfolioBars& out,
                  std::size_t first = 0, ArrayView<double> totals = ArrayView<double>())
        : in_(in), s_(s), times_(times), first_(first), totals_(totals), trades_(trades),
          out_(out), runs_(in.size()) {
        const std::size_t k = in.size();
        // An instrument with a bar on every time (most universes share one
        // calendar) has bar g on time g: its times need not be read.
        everyTime_.resize(k);
        for (std::size_t i = 0; i < k; ++i) {
            const ConstArray<int> t = in[i].times;
            everyTime_[i] = t.size() == 0 || (t.size() == static_cast<std::size_t>(times) &&
                                              t[t.size() - 1] == times - 1);
        }
        fillPrices_.resize(k);
        for (std::size_t i = 0; i < k; ++i) {
            fillPrices_[i] = s.nextOpen ? in[i].bars.open : in[i].bars.close;
        }
        pending_.reserve(k);
    }

    PortfolioSummary run(InterruptPoll& poll) {
        const std::size_t rows = static_cast<std::size_t>(times_);
        // With `totals` the equity is summed there, else in a vector of its
        // own that the curve is written from.
        const bool toTotals = totals_.size() != 0;
        std::vector<double> own(toTotals ? 0 : rows);
        const ArrayView<double> equity = toTotals ? totals_ : ArrayView<double>(own.data(), rows);
        book(poll, -1);
        value(equity);
        bool ruined = false;
        for (std::size_t g = 0; g < rows; ++g) {
            // Ruined on the first close its equity is 0 or less at.
            if (equity[g] <= 0) {
                book(poll, static_cast<int>(g));
                value(equity);
                ruined = true;
                break;
            }
        }
        summary_.accountRuined.assign(in_.size(), account_.ruined);
        summary_.ruined = -1;
        // The totals are the equity already, and without a ruin none of
        // them is 0 or less.
        if (toTotals && !ruined && !in_.empty()) {
            inEntryOrder();
            return summary_;
        }
        EquityCurve curve(s_.relative, s_.capital, out_.curve);
        for (std::size_t g = 0; g < rows; ++g) {
            const double total = in_.empty() ? s_.capital : equity[g];
            if (summary_.ruined < 0 && total <= 0) summary_.ruined = static_cast<int>(g);
            if (totals_.size() != 0) {
                totals_[g] = total;
            } else {
                curve.write(g, total);
            }
        }
        inEntryOrder();
        return summary_;
    }

private:
    // Books every entry and exit, time by time, with the account ruined on
    // time `ruin` (none when -1): the trades, the counts of the summary and
    // the cash. Only the instruments with something to do on a time are
    // visited: those whose open trade exits on it and those whose next
    // entry falls on it, each taken from a queue ordered by time, then by
    // instrument; the times between keep the cash.
    void book(InterruptPoll& poll, int ruin) {
        const std::size_t k = in_.size();
        ruin_ = ruin;
        account_ = CashAccount();
        account_.cash = s_.capital;
        trades_.clear();
        entered_.clear();
        entries_ = 0;
        pending_.clear();
        queue_ = Queue();
        exits_ = Queue();
        isOpen_.assign(k, 0);
        held_.assign(k, Held());
        for (std::size_t i = 0; i < k; ++i) runs_[i] = InstrumentRun();
        summary_.skipped.assign(k, 0);
        summary_.cut.assign(k, 0);
        summary_.cancelled.assign(k, 0);
        for (std::size_t i = 0; i < k; ++i) schedule(i, 0);
        int from = 0;
        for (int g = nextTime(-1); g < times_; g = nextTime(g)) {
            keepCash(from, g);
            // The open trades that reach their exit on g, in the order of
            // the instruments (one whose account was ruined before has none).
            while (!exits_.empty() && timeAt(exits_.top()) == g) {
                const std::size_t i = instrumentOf(exits_.top());
                exits_.pop();
                InstrumentRun& r = runs_[i];
                if (!r.open || r.exit.time != g) continue;
                r.bar = static_cast<std::size_t>(r.exit.bar);
                r.hasBar = true;
                guarded(i, [&] { exitFound(i, g); });
                if (!r.open) schedule(i, r.bar);
            }
            while (!queue_.empty() && timeAt(queue_.top()) == g) {
                const std::size_t i = instrumentOf(queue_.top());
                queue_.pop();
                InstrumentRun& r = runs_[i];
                r.bar = r.entryBar;
                r.hasBar = true;
                guarded(i, [&] { enter(i, g); });
                addHeld(i, g);
                if (!r.open) schedule(i, r.bar);
            }
            settle(g);
            close(g);
            from = g + 1;
            poll(k);
        }
        keepCash(from, times_);
    }

    // The first time after g with something to book: an entry, an exit, the
    // liquidation; `times_` when there is none.
    int nextTime(int g) const {
        int next = times_;
        if (!queue_.empty()) next = std::min(next, timeAt(queue_.top()));
        if (!exits_.empty()) next = std::min(next, timeAt(exits_.top()));
        if (ruin_ > g) next = std::min(next, ruin_);
        return next;
    }

    // The cash of times from .. to - 1, on which nothing was booked.
    void keepCash(int from, int to) {
        for (int g = from; g < to; ++g) out_.cash[static_cast<std::size_t>(g)] = account_.cash;
    }

    // Moves open instrument i to its first bar on time g or later, and
    // notes whether it has a bar on g.
    void onTime(std::size_t i, int g) {
        InstrumentRun& r = runs_[i];
        if (everyTime_[i]) {
            r.bar = static_cast<std::size_t>(g);
        } else {
            const ConstArray<int> t = in_[i].times;
            while (r.bar < t.size() && t[r.bar] < g) ++r.bar;
        }
        r.hasBar = timeOf(i, r.bar) == g;
    }

    // Queues the next entry of flat instrument i, which is on bar b: the
    // first of its signals left that fills on b or later. Those that cannot
    // be entered are counted as skipped, as enter() counts them.
    void schedule(std::size_t i, std::size_t b) {
        InstrumentRun& r = runs_[i];
        const PortfolioInstrument& inst = in_[i];
        const std::size_t m = inst.signals.entries.size();
        const int last = static_cast<int>(inst.bars.close.size()) - 1;
        while (r.signal < m) {
            const int e = inst.signals.entries[r.signal];
            if (e >= last) {
                summary_.skipped[i] += static_cast<int>(m - r.signal);
                r.signal = m;
                return;
            }
            const std::size_t entryBar = static_cast<std::size_t>(s_.nextOpen ? e + 1 : e);
            if (entryBar >= b) {
                r.entryBar = entryBar;
                queue_.push(entry(timeOf(i, entryBar), i));
                // The entry reads its fill price when the portfolio gets
                // there, after the other instruments' bookings in between.
                prefetch(fillPrices_[i], entryBar);
                return;
            }
            ++r.signal;
            ++summary_.skipped[i];
        }
    }

    // Asks for element `at` of `x` (when it has one) to be read into the
    // cache, ahead of its use.
    static void prefetch(ConstArray<double> x, std::size_t at) {
        if (at < x.size()) __builtin_prefetch(x.data() + at);
    }

    // The time of bar b of instrument i; -1 past its last bar.
    int timeOf(std::size_t i, std::size_t b) const {
        if (b >= in_[i].bars.close.size()) return -1;
        return everyTime_[i] ? static_cast<int>(b) : in_[i].times[b];
    }

    // The trades, booked as they exited, in the order they were entered: by
    // time, then instrument, as the result lists them.
    void inEntryOrder() {
        summary_.order.resize(trades_.size());
        for (std::size_t q = 0; q < trades_.size(); ++q) summary_.order[entered_[q]] = q;
    }

    // A missing fill price names the instrument's bars by their position.
    template <class F>
    void guarded(std::size_t i, F f) {
        namingInstrument(first_ + i, f);
    }

    // The price at which open instrument j is valued when another fills on
    // time g: its price at the fill (its bar's open or close) if it has a
    // bar on g, else its last close.
    double markNow(std::size_t j, int g) {
        if (everyTime_[j]) return fillPrices_[j][static_cast<std::size_t>(g)];
        onTime(j, g);
        const InstrumentRun& r = runs_[j];
        return r.hasBar ? fillPrices_[j][r.bar] : in_[j].bars.close[r.bar - 1];
    }

    // What the play of a trade needs of its signal.
    struct TradePlan {
        bool isShort;
        int entryBar;
        int maxDuration;
        int signalExit;  // the bar on which its signal ends
    };

    // Plays trade `p` through bar b (from the open on when `fromOpen`, only
    // its close-of-window test unless `play`) with the state `st`. True
    // when it closes on the bar: its fill is then noted in `out`.
    bool exitOn(const TradePlan& p, const Bars& bars, TradeState& st, int b, bool fromOpen,
                bool play, TradeExit& out) const {
        const int last = static_cast<int>(bars.close.size()) - 1;
        const int x = p.signalExit;
        int index = b;
        double price = 0;
        int reason = kExitWindowEnd;
        bool fired = false;
        bool atOpen = false;
        if (play && b <= x) {
            fired = playBar(p, bars, st, b, fromOpen, price, reason);
            // A duration exit fills at the close, which may be missing.
            if (fired && std::isnan(price)) missingFillPrice("close", b);
            atOpen = fired && !fromOpen &&
                     (reason == kStopOpen || reason == kTrailingOpen || reason == kTargetOpen);
        }
        if (!fired) {
            // Nothing closed the trade: it leaves once its signal ends, at
            // the close of its last bar or at the open of the bar after it.
            const bool atClose = !s_.nextOpen || x == last;
            if (atClose ? b < x : b <= x) return false;
            index = signalExit(st, bars, x, last, s_.nextOpen, price);
            atOpen = !atClose;
        }
        out.index = index;
        out.price = price;
        out.reason = reason;
        // With next-open fills, what fills later than the open waits for
        // the entries at that open.
        out.atOnce = !s_.nextOpen || atOpen;
        return true;
    }

    bool playBar(const TradePlan& p, const Bars& bars, TradeState& st, int b, bool fromOpen,
                 double& price, int& reason) const {
        return p.isShort ? shortBar(st, bars, b, p.entryBar, p.maxDuration, fromOpen, price, reason)
                         : longBar(st, bars, b, p.entryBar, p.maxDuration, fromOpen, price, reason);
    }

    // The exit of trade `p` of instrument i entered with the state `st`: its
    // entry bar is played from the open on with next-open fills (a close
    // fill can only end at once, on an empty window), every later bar
    // whole. A fill price found missing is the exit's failure, raised when
    // it is reached.
    TradeExit findExit(std::size_t i, const TradePlan& p, const TradeState& st) const {
        const Bars& bars = in_[i].bars;
        TradeExit out;
        out.entry = st;
        out.state = st;
        int b = p.entryBar;
        try {
            for (bool first = true;; ++b, first = false) {
                if (exitOn(p, bars, out.state, b, first && s_.nextOpen, !first || s_.nextOpen,
                           out)) {
                    break;
                }
            }
        } catch (const std::invalid_argument& e) {
            out.failure = e.what();
        }
        out.bar = b;
        out.time = timeOf(i, static_cast<std::size_t>(b));
        return out;
    }

    // How many exits of an instrument are found at once: its bars are then
    // read in one run, which the reads of the other instruments between two
    // of its trades would otherwise push out of the cache each time.
    static constexpr std::size_t kExitsAhead = 32;

    // The exit of signal t of instrument i, entered on its entry bar: found
    // with those of the signals after it, as far as kExitsAhead signals,
    // when not found yet. A signal whose entry price is missing is never
    // entered (the entry fails first), so its exit is not looked for.
    const TradeExit& exitOf(std::size_t i, std::size_t t) {
        InstrumentRun& r = runs_[i];
        if (t < r.aheadFrom || t >= r.aheadFrom + r.ahead.size()) {
            const PortfolioInstrument& inst = in_[i];
            const LedgerSignals& sig = inst.signals;
            const int last = static_cast<int>(inst.bars.close.size()) - 1;
            r.ahead.clear();
            r.aheadFrom = t;
            for (std::size_t u = t; u < sig.entries.size() && r.ahead.size() < kExitsAhead; ++u) {
                const int e = sig.entries[u];
                if (e >= last) break;
                const int entryBar = s_.nextOpen ? e + 1 : e;
                const std::size_t at = static_cast<std::size_t>(entryBar);
                const double price = s_.nextOpen ? inst.bars.open[at] : inst.bars.close[at];
                if (std::isnan(price) && u > t) break;
                const TradePlan p{sig.sides[u] < 0, entryBar, sig.maxDuration[u], sig.exits[u]};
                r.ahead.push_back(findExit(i, p, openSignal(inst.rules, sig, u, price)));
            }
        }
        return r.ahead[t - r.aheadFrom];
    }

    // The plan of instrument i's open trade.
    TradePlan planOf(const InstrumentRun& r) const {
        return TradePlan{r.isShort, r.booked.trade.entryBar, r.maxDuration, r.signalExit};
    }

    // The state of instrument i's open trade once played through bar `to`,
    // on which it does not close.
    TradeState playedThrough(const InstrumentRun& r, const Bars& bars, int to) const {
        TradeState st = r.state;
        const TradePlan p = planOf(r);
        double price = 0;
        int reason = 0;
        for (int b = p.entryBar; b <= to && b <= p.signalExit; ++b) {
            if (b == p.entryBar && !s_.nextOpen) continue;
            playBar(p, bars, st, b, b == p.entryBar, price, reason);
        }
        return st;
    }

    // Instrument i has reached the bar its open trade closes on, on time g:
    // books the exit at once when it fills at the open of a bar the trade
    // was held into (or entries fill at the close, after every exit), else
    // once the entries at the open are booked, which the cash it frees
    // later in the bar cannot fund.
    void exitFound(std::size_t i, int g) {
        InstrumentRun& r = runs_[i];
        if (!r.exit.failure.empty()) throw std::invalid_argument(r.exit.failure);
        if (r.exit.atOnce) {
            bookExit(i, r.exit.index, r.exit.price, r.exit.reason, r.exit.state, g);
        } else {
            pending_.push_back(i);
        }
    }

    // Books the exit of instrument i's open trade on its bar `index` at the
    // reference price `price` with the trade's state `st`, on time `time`.
    void bookExit(std::size_t i, int index, double price, int reason, const TradeState& st,
                  int time) {
        InstrumentRun& r = runs_[i];
        const ExecutionRules& ls = in_[i].rules;
        account_.cash -= closeTrade(r.booked.trade, ls, st, r.isShort, index, price, reason);
        r.booked.exitTime = time;
        r.open = false;
        isOpen_[i] = 0;
        r.units = 0;
        trades_.push_back(r.booked);
        entered_.push_back(r.entered);
    }

    // The exits of time g that fill after its entries at the open: stops
    // and targets inside the bars and fills at the close. The instruments
    // they leave flat wait for their next entry, which comes on a later bar
    // (a trade list checked as for backtestLedger() has none on the bar its
    // previous trade was still held through).
    void settle(int g) {
        if (pending_.empty()) return;
        for (std::size_t i : pending_) {
            const InstrumentRun& r = runs_[i];
            bookExit(i, r.exit.index, r.exit.price, r.exit.reason, r.exit.state, g);
            schedule(i, r.bar + 1);
        }
        pending_.clear();
    }

    // Enters the signals of instrument i that fill on its current bar (more
    // than one when a trade closes on the bar it opened).
    void enter(std::size_t i, int g) {
        InstrumentRun& r = runs_[i];
        const PortfolioInstrument& inst = in_[i];
        const LedgerSignals& sig = inst.signals;
        const std::size_t m = sig.entries.size();
        const int last = static_cast<int>(inst.bars.close.size()) - 1;
        const int b = static_cast<int>(r.bar);
        while (!r.open && r.signal < m) {
            const std::size_t t = r.signal;
            const int e = sig.entries[t];
            // A signal on the last bar has no bar left to trade on.
            if (e >= last) {
                summary_.skipped[i] += static_cast<int>(m - t);
                r.signal = m;
                return;
            }
            const int entryBar = s_.nextOpen ? e + 1 : e;
            if (entryBar > b) return;
            ++r.signal;
            // Never for a list checked as for backtestLedger(): its entries
            // come after the bars on which the trades before them end.
            if (entryBar < b) {
                ++summary_.skipped[i];
                continue;
            }
            if (open(i, t, g)) {
                // An exit on the entry bar: at once with close fills, so
                // that the next signal may enter on the same bar; after the
                // entries at the open with next-open fills.
                if (r.exit.bar == b) {
                    exitFound(i, g);
                } else {
                    exits_.push(entry(r.exit.time, i));
                }
            }
        }
    }

    // Opens signal t of instrument i on its current bar, sized on the equity
    // of the account; false when the entry is skipped.
    bool open(std::size_t i, std::size_t t, int g) {
        InstrumentRun& r = runs_[i];
        const PortfolioInstrument& inst = in_[i];
        const ExecutionRules& ls = inst.rules;
        const LedgerSignals& sig = inst.signals;
        CashAccount& acc = account_;
        const int b = static_cast<int>(r.bar);
        if (acc.ruined >= 0) {
            ++summary_.skipped[i];
            return false;
        }
        const bool isShort = sig.sides[t] < 0;
        const EntryFill at = entryFill(ls, inst.bars, b, s_.nextOpen, isShort);
        const double entryFill = at.fill;
        // The account's equity at the fill, and its cash that is free: the
        // cash less what the open positions keep back, which is the fees
        // their exits will cost at their entries' fills and, for a short,
        // its proceeds and as much again, so that it ties up the cash a long
        // of its value would.
        if (acc.stamp != g) {
            acc.openValue = 0;
            acc.shortTie = 0;
            acc.feesKept = 0;
            // In the order of the instruments.
            for (std::size_t j = 0; j < in_.size(); ++j) {
                if (!isOpen_[j]) continue;
                const Held& h = held_[j];
                // The common case, a bar on every time, read in place; the
                // prices of a later time are asked for from memory now, as
                // the hardware does not follow so many arrays at once.
                if (everyTime_[j]) prefetch(fillPrices_[j], static_cast<std::size_t>(g) + 16);
                const double mark = everyTime_[j] ? fillPrices_[j][static_cast<std::size_t>(g)]
                                                  : markNow(j, g);
                acc.openValue += h.units * mark;
                if (h.units < 0) acc.shortTie += h.tie;
                acc.feesKept += h.exitFees;
            }
            acc.stamp = g;
        }
        const double equityNow = acc.cash + acc.openValue;
        double free = acc.cash - acc.shortTie - acc.feesKept;
        if (free < kDustCash * equityNow) free = 0;
        double units = entryUnits(ls, sig.weights[t], equityNow, entryFill);
        if (units == 0) {
            ++summary_.skipped[i];
            return false;
        }
        bool wasCut = false;
        units = cashLimitedUnits(ls, s_.cashLimit, units, free, entryFill, wasCut);
        if (units == 0) {
            ++summary_.skipped[i];
            return false;
        }
        if (wasCut) ++summary_.cut[i];
        LedgerTrade& lt = r.booked.trade;
        acc.cash -= enterTrade(lt, ls, t, b, at, isShort ? -units : units);
        r.exitFees = fillFees(ls, -lt.units, entryFill);
        r.booked.instrument = first_ + i;
        r.booked.entryTime = g;
        r.entered = entries_++;
        r.isShort = isShort;
        r.maxDuration = sig.maxDuration[t];
        r.signalExit = sig.exits[t];
        r.exit = exitOf(i, t);
        r.state = r.exit.entry;
        r.units = lt.units;
        r.open = true;
        isOpen_[i] = 1;
        held_[i] = Held{lt.units, 2 * -lt.units * lt.entryFill, r.exitFees};
        return true;
    }

    // Adds the position instrument i holds after its entries on time g to
    // the open positions the account has taken for that time (when it has:
    // an instrument that entered nothing leaves it as it was).
    void addHeld(std::size_t i, int g) {
        CashAccount& acc = account_;
        if (acc.stamp != g || !isOpen_[i]) return;
        const Held& h = held_[i];
        acc.openValue += h.units * markNow(i, g);
        if (h.units < 0) acc.shortTie += h.tie;
        acc.feesKept += h.exitFees;
    }

    // The close of time g, once everything on it is booked: on the time of
    // the ruin, every open position is closed at its last close (a
    // liquidation), and the account keeps the cash left.
    void close(int g) {
        if (g == ruin_) liquidate(g);
        out_.cash[static_cast<std::size_t>(g)] = account_.cash;
    }

    // Ruins the account on time g: every open position is closed at the
    // close of its bar on g (or, without one, its last close), with the
    // trade's state played through that bar, in the order of the
    // instruments. Each then waits for an entry after that bar, which the
    // ruined account skips.
    void liquidate(int g) {
        account_.ruined = g;
        for (std::size_t j = 0; j < in_.size(); ++j) {
            if (!isOpen_[j]) continue;
            onTime(j, g);
            const InstrumentRun& r = runs_[j];
            const Bars& bars = in_[j].bars;
            const int bar = static_cast<int>(r.hasBar ? r.bar : r.bar - 1);
            bookExit(j, bar, bars.close[static_cast<std::size_t>(bar)], kExitLiquidation,
                     playedThrough(r, bars, bar), g);
            schedule(j, static_cast<std::size_t>(bar) + 1);
        }
    }

    // The market value of each position at each close, written to the
    // value matrix, and the equity: the cash plus those values summed in
    // the order of the instruments. A position is held from the close of
    // the time of its entry to the close before the time of its exit, and
    // valued at the close of its last bar (on a time without one, the close
    // before).
    void value(ArrayView<double> equity) {
        const std::size_t k = in_.size();
        const std::size_t rows = static_cast<std::size_t>(times_);
        std::copy(out_.cash.begin(), out_.cash.end(), equity.begin());
        // The positions of each instrument, in the order they were booked
        // (which for one instrument is that of its entries), copied out of
        // the trades into a list of their own that is read in order.
        struct Span {
            int from, to;  // times
            int bar;       // of the entry
            double units;
        };
        std::vector<std::size_t> start(k + 1, 0);
        for (const PortfolioTrade& t : trades_) ++start[t.instrument - first_ + 1];
        for (std::size_t i = 0; i < k; ++i) start[i + 1] += start[i];
        std::vector<std::size_t> at(start.begin(), start.end() - 1);
        std::vector<Span> spans(trades_.size());
        for (const PortfolioTrade& t : trades_) {
            spans[at[t.instrument - first_]++] =
                Span{t.entryTime, t.exitTime, t.trade.entryBar, t.trade.units};
        }
        const bool withValue = out_.value.size() != 0;
        for (std::size_t i = 0; i < k; ++i) {
            double* column = withValue ? out_.value.data() + i * rows : nullptr;
            if (withValue) std::fill(column, column + rows, 0.0);
            const ConstArray<double> close = in_[i].bars.close;
            const ConstArray<int> times = in_[i].times;
            for (std::size_t q = start[i]; q < start[i + 1]; ++q) {
                const Span& t = spans[q];
                const std::size_t from = static_cast<std::size_t>(t.from);
                const std::size_t to = static_cast<std::size_t>(t.to);
                if (everyTime_[i]) {
                    for (std::size_t g = from; g < to; ++g) {
                        const double v = t.units * close[g];
                        equity[g] = equity[g] + v;
                        if (withValue) column[g] = v;
                    }
                    continue;
                }
                std::size_t b = static_cast<std::size_t>(t.bar);
                for (std::size_t g = from; g < to; ++g) {
                    while (b + 1 < close.size() && times[b + 1] <= static_cast<int>(g)) ++b;
                    const double v = t.units * close[b];
                    equity[g] = equity[g] + v;
                    if (withValue) column[g] = v;
                }
            }
        }
    }

    const std::vector<PortfolioInstrument>& in_;
    const PortfolioSettings& s_;
    int times_;
    std::size_t first_;
    ArrayView<double> totals_;
    std::vector<PortfolioTrade>& trades_;
    PortfolioBars out_;
    std::vector<InstrumentRun> runs_;
    CashAccount account_;
    int ruin_ = -1;  // the time the account is ruined on, or -1
    PortfolioSummary summary_;
    // Per instrument: has a trade open, and what the open position keeps
    // back of the cash (read on every entry, so kept apart and small): its
    // signed units, the cash twice its proceeds tie up when it is short,
    // and the fees its exit will cost at its entry's fill.
    struct Held {
        double units = 0;
        double tie = 0;
        double exitFees = 0;
    };
    std::vector<char> isOpen_;
    std::vector<Held> held_;
    std::vector<ConstArray<double>> fillPrices_;  // per instrument: the prices it fills at
    // Those whose exit on the time waits for its entries at the open.
    std::vector<std::size_t> pending_;
    // Queues of (time, instrument), earliest first, each kept as one number
    // (the time above the instrument) so that the queue compares and moves
    // one word: the next entry of each flat instrument that has one, and the
    // exit of each open trade.
    using Entry = std::uint64_t;
    using Queue = std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>>;
    static Entry entry(int time, std::size_t i) {
        return (static_cast<Entry>(static_cast<std::uint32_t>(time)) << 32) | static_cast<Entry>(i);
    }
    static int timeAt(Entry e) { return static_cast<int>(e >> 32); }
    static std::size_t instrumentOf(Entry e) { return static_cast<std::size_t>(e & 0xffffffffu); }
    Queue queue_;
    Queue exits_;
    std::vector<char> everyTime_;  // per instrument: has a bar on every time
    std::size_t entries_ = 0;          // trades entered so far
    std::vector<std::size_t> entered_;  // of each trade booked, its place among the entries
};

// The account booked time by time, for the rules that need its state on
// every time or more than one trade of a signal: entry orders, re-entry,
// financing, margin calls, sessions and scaling. Each time is booked in the
// order of its bars' price path, instrument by instrument at each step:
//   1. the financing of the time, on what the account held after the time
//      before;
//   2. what fills at the open (with close fills, every exit of the time);
//   3. the entries at the open: market entries with next-open fills and
//      orders the open is already past, paid from the cash after step 2,
//      and the changes of scaled positions at the open (each position then
//      played from that open);
//   4. the orders filled inside the bars, paid from the cash left after
//      step 3 (the cash that exits later in the bars free cannot be
//      known to come first);
//   5. the exits inside the bars and at the close;
//   6. the entries and the changes of scaled positions at the close (close
//      fills);
//   7. at the end of a session, with flatAtClose, every position closed at
//      its close;
//   8. the equity at the close: ruin (0 or less: every position closed,
//      nothing entered afterwards), else a margin call (below the
//      maintenance margin of the gross value of the positions: every
//      position closed, the account goes on).
// A trade is played bar by bar as its instrument's bars come, by the
// steps of ledger_steps.h, so that one instrument books what the single
// ledger books.
class PortfolioTimeBook {
public:
    PortfolioTimeBook(const std::vector<PortfolioInstrument>& in, const PortfolioSettings& s,
                      int times, std::vector<PortfolioTrade>& trades, const PortfolioBars& out,
                      std::size_t first = 0, ArrayView<double> totals = ArrayView<double>())
        : in_(in), s_(s), times_(times), first_(first), totals_(totals), trades_(trades),
          out_(out), runs_(in.size()) {
        financed_ = s.cashRate > 0;
        for (const PortfolioInstrument& p : in) financed_ = financed_ || p.rules.borrowRate > 0;
    }

    PortfolioSummary run(InterruptPoll& poll) {
        const std::size_t k = in_.size();
        const std::size_t rows = static_cast<std::size_t>(times_);
        summary_.skipped.assign(k, 0);
        summary_.cut.assign(k, 0);
        summary_.cancelled.assign(k, 0);
        summary_.ruined = -1;
        trades_.clear();
        cash_ = s_.capital;
        for (std::size_t i = 0; i < k; ++i) startSignal(i);
        EquityCurve curve(s_.relative, s_.capital, out_.curve);
        for (int g = 0; g < times_; ++g) {
            bool anyBar = false;
            for (std::size_t i = 0; i < k; ++i) anyBar = onTime(i, g) || anyBar;
            if (anyBar) accrue(g);
            // The bars of the open trades, and the exits at the open. A
            // scaled position that changes at this open is played from it
            // in step 3, after its change.
            for (std::size_t i = 0; i < k; ++i) {
                Run& r = runs_[i];
                if (r.open && r.hasBar && static_cast<int>(r.bar) > r.played) {
                    if (s_.scaled && s_.nextOpen && changes(i, false)) {
                        r.changeAtOpen = true;
                        continue;
                    }
                    namingInstrument(first_ + i, [&] { advance(i); });
                }
            }
            for (std::size_t i = 0; i < k; ++i) {
                const Run& r = runs_[i];
                if (r.exiting && (!s_.nextOpen || r.exitAtOpen)) bookExit(i, g);
            }
            dirty_ = true;
            for (std::size_t i = 0; i < k; ++i) {
                namingInstrument(first_ + i, [&] {
                    if (runs_[i].changeAtOpen) changeAtOpen(i, g);
                    enterAtOpen(i, g);
                });
            }
            dirty_ = true;
            for (std::size_t i = 0; i < k; ++i) {
                Run& r = runs_[i];
                if (!r.inside) continue;
                r.inside = false;
                namingInstrument(first_ + i, [&] {
                    const bool isShort = in_[i].signals.sides[r.t] < 0;
                    enter(i, g, detail::entryFillAt(in_[i].rules, r.level, isShort), false, true);
                });
            }
            for (std::size_t i = 0; i < k; ++i) {
                if (runs_[i].exiting) bookExit(i, g);
            }
            dirty_ = true;
            for (std::size_t i = 0; i < k; ++i) {
                namingInstrument(first_ + i, [&] {
                    if (s_.scaled && !s_.nextOpen && runs_[i].open && changes(i, true)) {
                        adjust(i, g, true);
                    }
                    enterAtClose(i, g);
                });
            }
            const std::size_t gi = static_cast<std::size_t>(g);
            if (s_.flatAtClose && s_.session.size() != 0 && s_.session[gi] == kSessionLastBar) {
                closeAll(g, kExitSessionClose);
            }
            double gross = 0;
            double eq = equityAtClose(gross);
            if (ruined_ < 0 && eq <= 0) {
                ruined_ = g;
                closeAll(g, kExitLiquidation);
                eq = equityAtClose(gross);
            } else if (s_.maintenanceMargin > 0 && gross > 0 &&
                       eq < s_.maintenanceMargin * gross) {
                closeAll(g, kExitMarginCall);
                eq = equityAtClose(gross);
                // The fees and slippage of the closes can leave nothing:
                // the account is then ruined on this time, flat.
                if (eq <= 0) ruined_ = g;
            }
            if (summary_.ruined < 0 && eq <= 0) summary_.ruined = g;
            out_.cash[gi] = cash_;
            if (totals_.size() != 0) {
                totals_[gi] = eq;
            } else {
                curve.write(gi, eq);
            }
            if (out_.value.size() != 0) {
                for (std::size_t i = 0; i < k; ++i) {
                    const Run& r = runs_[i];
                    out_.value[i * rows + gi] = r.open ? r.held * lastClose(i) : 0.0;
                }
            }
            poll(k);
        }
        summary_.accountRuined.assign(k, ruined_);
        summary_.financing = financing_;
        summary_.order.resize(trades_.size());
        for (std::size_t q = 0; q < trades_.size(); ++q) summary_.order[entered_[q]] = q;
        return summary_;
    }

private:
    // An instrument: its next signal, what it does next while flat (an
    // attempt of signal `t` signalled at the close of bar `e`: a market
    // entry on bar `entryBar`, or an order at `level` working on bars
    // e + 1 .. until), and its open trade, played through bar `played`,
    // with its exit once found.
    struct Run {
        std::size_t next = 0;
        bool waiting = false;
        std::size_t t = 0;
        int e = 0;
        int entryBar = 0;
        int until = 0;
        int worked = 0;  // inside a session: the bars inside the order has worked
        double level = 0;
        bool inside = false;  // the order fills inside the bar of this time
        bool open = false;
        bool isShort = false;
        TradeState st;
        PortfolioTrade booked;
        std::size_t entered = 0;
        double exitFees = 0;
        int played = -1;
        bool exiting = false;
        bool exitAtOpen = false;
        int exitBar = 0;
        double exitPrice = 0;
        int exitReason = 0;
        std::size_t bar = 0;  // its first bar on or after the time being booked
        bool hasBar = false;  // it has a bar on that time
        double held = 0;      // the signed units held
        double heldFill = 0;  // the average fill of the units opened
        // With scaling: the target the position was last moved to, its
        // fills summed, whether its first fill was at a close, and a
        // change at the open of this time, made before its bar is played.
        double target = 0;
        ScaledPosition pos;
        bool enteredAtClose = false;
        bool changeAtOpen = false;
    };

    int timeOf(std::size_t i, std::size_t b) const {
        const ConstArray<int> t = in_[i].times;
        if (b >= in_[i].bars.close.size()) return times_;
        return t.size() == 0 ? static_cast<int>(b) : t[b];
    }

    bool onTime(std::size_t i, int g) {
        Run& r = runs_[i];
        while (timeOf(i, r.bar) < g) ++r.bar;
        r.hasBar = timeOf(i, r.bar) == g;
        return r.hasBar;
    }

    int last(std::size_t i) const { return static_cast<int>(in_[i].bars.close.size()) - 1; }

    // The close of instrument i's last bar on or before the time booked, and
    // before it.
    double lastClose(std::size_t i) const {
        const Run& r = runs_[i];
        return in_[i].bars.close[r.hasBar ? r.bar : r.bar - 1];
    }
    double closeBefore(std::size_t i) const { return in_[i].bars.close[runs_[i].bar - 1]; }

    // The attempt of signal t of instrument i signalled at the close of bar e.
    void attempt(std::size_t i, std::size_t t, int e) {
        Run& r = runs_[i];
        const ExecutionRules& ls = in_[i].rules;
        const int x = in_[i].signals.exits[t];
        r.waiting = true;
        r.t = t;
        r.e = e;
        r.worked = 0;
        if (ls.entryOrder == kOrderMarket) {
            r.entryBar = s_.nextOpen ? e + 1 : e;
            r.until = r.entryBar;
        } else {
            r.entryBar = e + 1;
            // Inside a session the order's bars are counted as it works
            // them (enterAtOpen()); it can rest up to the signal's end.
            r.until = ls.entryExpiry >= x - e || ls.session.size() != 0 ? x : e + ls.entryExpiry;
        }
    }

    // The first signal left of instrument i that a session lets it enter;
    // those with no bar left to trade on are skipped.
    void startSignal(std::size_t i) {
        Run& r = runs_[i];
        const PortfolioInstrument& inst = in_[i];
        const std::size_t m = inst.signals.entries.size();
        r.waiting = false;
        while (r.next < m) {
            const std::size_t t = r.next++;
            int e = inst.signals.entries[t];
            if (inst.rules.session.size() != 0) {
                e = detail::sessionEntryBar(inst.rules, e, inst.signals.exits[t], last(i));
            }
            if (e < 0 || e >= last(i)) {
                ++summary_.skipped[i];
                continue;
            }
            attempt(i, t, e);
            return;
        }
    }

    // After the exit of instrument i's trade on bar `index` for `reason`:
    // a re-entry once its cooldown is over while the signal holds, else
    // the next signal.
    void afterExit(std::size_t i, int index, int reason) {
        Run& r = runs_[i];
        const ExecutionRules& ls = in_[i].rules;
        const int x = in_[i].signals.exits[r.t];
        const int e = detail::reentryBar(ls, index, reason, x, last(i));
        if (e < 0 || e >= last(i)) {
            startSignal(i);
            return;
        }
        attempt(i, r.t, e);
    }

    // The attempt of flat instrument i is skipped (ruin, no units, no cash).
    void skip(std::size_t i) {
        ++summary_.skipped[i];
        startSignal(i);
    }

    // Whether the attempt of flat instrument i can act on its bar of this
    // time: one whose bars have passed (never for a trade list checked as
    // for backtestLedger()) is skipped, and after a ruin every one is.
    bool acts(std::size_t i) {
        Run& r = runs_[i];
        const int b = static_cast<int>(r.bar);
        while (r.waiting && r.hasBar && r.until < b) skip(i);
        if (!r.waiting || !r.hasBar || r.entryBar > b) return false;
        if (ruined_ >= 0) {
            skip(i);
            return false;
        }
        return true;
    }

    // The entries of instrument i at the open of its bar on time g: a
    // market entry with next-open fills, or an order the open is past (one
    // the bar's range reaches waits for the fills inside the bars; one that
    // is not reached by its last bar is cancelled). More than one when a
    // trade leaves at the open it entered at.
    void enterAtOpen(std::size_t i, int g) {
        Run& r = runs_[i];
        const ExecutionRules& ls = in_[i].rules;
        const Bars& bars = in_[i].bars;
        const int b = static_cast<int>(r.bar);
        while (!r.open && acts(i)) {
            const bool isShort = in_[i].signals.sides[r.t] < 0;
            if (ls.entryOrder == kOrderMarket) {
                if (!s_.nextOpen) return;
                enter(i, g, detail::entryFill(ls, bars, b, true, isShort), true, false);
                continue;
            }
            // Inside a session an order rests over the bars outside it,
            // which neither fill it nor count towards its expiry.
            const bool session = ls.session.size() != 0;
            const bool outside =
                session && ls.session[static_cast<std::size_t>(b)] == kOutsideSession;
            const bool below = detail::orderFillsBelow(ls, isShort);
            r.level = detail::orderLevel(ls, tickGrid(ls.tickSize),
                                         detail::fillPrice(bars.close, "close", r.e), isShort);
            detail::OrderFill fill{0, 0, false};
            if (outside || !detail::findOrderFill(bars, r.level, below, b, b, fill)) {
                const bool ends = b == r.until || (session && !outside &&
                                                   detail::sessionOrderEnds(ls, b, r.worked));
                if (ends) {
                    ++summary_.cancelled[i];
                    startSignal(i);
                    continue;
                }
                return;
            }
            if (!fill.atOpen) {
                r.inside = true;
                return;
            }
            enter(i, g, detail::entryFillAt(ls, fill.price, isShort), true, false);
        }
    }

    // The market entries of instrument i at the close of its bar on time g,
    // with close fills; more than one when a trade's signal ends there.
    void enterAtClose(std::size_t i, int g) {
        Run& r = runs_[i];
        const ExecutionRules& ls = in_[i].rules;
        while (!r.open && ls.entryOrder == kOrderMarket && !s_.nextOpen && acts(i)) {
            const bool isShort = in_[i].signals.sides[r.t] < 0;
            enter(i, g, detail::entryFill(ls, in_[i].bars, static_cast<int>(r.bar), false, isShort),
                  false, false);
            if (runs_[i].exiting) bookExit(i, g);
        }
    }

    // The account's equity at the prices of the fills of a step (the open,
    // or the close with `atClose`), the cash its positions keep back (see
    // PortfolioBook::open()), taken once per step and carried over its
    // entries.
    void marks(bool atClose) {
        if (!dirty_) return;
        openValue_ = shortTie_ = feesKept_ = 0;
        for (std::size_t j = 0; j < in_.size(); ++j) {
            if (runs_[j].open) addHeld(j, atClose);
        }
        dirty_ = false;
    }
    void addHeld(std::size_t j, bool atClose) {
        const Run& r = runs_[j];
        const double u = r.held;
        const double mark = !r.hasBar ? closeBefore(j)
                            : atClose ? in_[j].bars.close[r.bar] : in_[j].bars.open[r.bar];
        openValue_ += u * mark;
        if (u < 0) shortTie_ += 2 * -u * r.heldFill;
        feesKept_ += r.exitFees;
    }

    // Enters the attempt of instrument i on its bar of time g at the fill
    // `at`: from the open on (`fromOpen`), inside the bar (`inside`, an
    // order's level) or at the close; then plays the rest of the bar.
    void enter(std::size_t i, int g, const detail::EntryFill& at, bool fromOpen, bool inside) {
        Run& r = runs_[i];
        const PortfolioInstrument& inst = in_[i];
        const ExecutionRules& ls = inst.rules;
        const LedgerSignals& sig = inst.signals;
        const int b = static_cast<int>(r.bar);
        const std::size_t t = r.t;
        const bool atClose = !fromOpen && !inside;
        marks(atClose);
        const double equityNow = cash_ + openValue_;
        double free = cash_ - shortTie_ - feesKept_;
        if (free < kDustCash * equityNow) free = 0;
        // A scaled position entered after its signal's first bar (a
        // re-entry, a session's first fill) takes the target of its own.
        const double weight = s_.scaled && r.e != sig.entries[t]
                                  ? std::fabs(inst.targets[static_cast<std::size_t>(r.e)])
                                  : sig.weights[t];
        double units = entryUnits(ls, weight, equityNow, at.fill);
        bool wasCut = false;
        if (units != 0) units = cashLimitedUnits(ls, s_.cashLimit, units, free, at.fill, wasCut);
        if (units == 0) {
            skip(i);
            return;
        }
        if (wasCut) ++summary_.cut[i];
        const bool isShort = sig.sides[t] < 0;
        LedgerTrade& lt = r.booked.trade;
        cash_ -= enterTrade(lt, ls, t, b, at, isShort ? -units : units);
        r.exitFees = fillFees(ls, -lt.units, at.fill);
        r.held = lt.units;
        r.heldFill = lt.entryFill;
        r.booked.instrument = first_ + i;
        r.booked.entryTime = g;
        r.entered = entries_++;
        if (s_.scaled) {
            r.target = weight;
            r.pos = ScaledPosition();
            r.pos.enter(units, lt.units, at.fill, at.price, lt.fees);
            r.enteredAtClose = atClose;
            r.changeAtOpen = false;
            bookFill(i, g, b, lt.units, at.fill, lt.fees, kFillEntry);
        }
        r.isShort = isShort;
        r.st = openSignal(ls, sig, t, at.price);
        r.open = true;
        r.waiting = false;
        r.exiting = false;
        r.played = b;
        addHeld(i, atClose);
        const int x = sig.exits[t];
        if (b > x) {
            // Entered at the open after its signal's last bar: it leaves there.
            signalExit(i);
            bookExit(i, g);
            return;
        }
        double price = 0;
        int reason = kExitWindowEnd;
        bool fired = false;
        if (inside) {
            fired = playFillBar(r.st, inst.bars, isShort, ls.entryOrder == kOrderLimit, at.price,
                                b, sig.maxDuration[t], price, reason);
        } else if (fromOpen) {
            const int md = sig.maxDuration[t];
            fired = isShort ? shortBar(r.st, inst.bars, b, b, md, true, price, reason)
                            : longBar(r.st, inst.bars, b, b, md, true, price, reason);
        }
        if (fired) {
            found(i, b, price, reason, false);
        } else if (b == x && (!s_.nextOpen || x == last(i))) {
            signalExit(i);
        }
    }

    void found(std::size_t i, int bar, double price, int reason, bool atOpen) {
        Run& r = runs_[i];
        // A duration exit fills at the close, which may be missing.
        if (std::isnan(price)) missingFillPrice("close", bar);
        r.exiting = true;
        r.exitAtOpen = atOpen;
        r.exitBar = bar;
        r.exitPrice = price;
        r.exitReason = reason;
    }

    // The exit of instrument i's trade at the end of its signal.
    void signalExit(std::size_t i) {
        Run& r = runs_[i];
        const int x = in_[i].signals.exits[r.t];
        double price = 0;
        const int index = detail::signalExit(r.st, in_[i].bars, x, last(i), s_.nextOpen, price);
        found(i, index, price, kExitWindowEnd, index > x);
    }

    // Plays instrument i's open trade through its bar of this time.
    void advance(std::size_t i) {
        Run& r = runs_[i];
        const LedgerSignals& sig = in_[i].signals;
        const int b = static_cast<int>(r.bar);
        const int x = sig.exits[r.t];
        r.played = b;
        if (b > x) {
            signalExit(i);
            return;
        }
        double price = 0;
        int reason = kExitWindowEnd;
        const int entryBar = r.booked.trade.entryBar;
        const int maxDuration = sig.maxDuration[r.t];
        const bool fired =
            r.isShort ? shortBar(r.st, in_[i].bars, b, entryBar, maxDuration, false, price, reason)
                      : longBar(r.st, in_[i].bars, b, entryBar, maxDuration, false, price, reason);
        if (fired) {
            found(i, b, price, reason,
                  reason == kStopOpen || reason == kTrailingOpen || reason == kTargetOpen);
        } else if (b == x && (!s_.nextOpen || x == last(i))) {
            signalExit(i);
        }
    }

    // Books the exit found for instrument i's trade, on time g.
    void bookExit(std::size_t i, int g) {
        Run& r = runs_[i];
        r.exiting = false;
        closeOn(i, g, r.exitBar, r.exitPrice, r.exitReason);
    }

    void closeOn(std::size_t i, int g, int index, double price, int reason) {
        Run& r = runs_[i];
        const ExecutionRules& ls = in_[i].rules;
        if (r.pos.adjusted) {
            double fill = 0, fees = 0;
            cash_ -= closeScaled(r.booked.trade, r.pos, ls, r.st, r.isShort, r.held, index, price,
                                 reason, fill, fees);
            bookFill(i, g, index, -r.held, fill, fees, kFillClose);
        } else {
            cash_ -= closeTrade(r.booked.trade, ls, r.st, r.isShort, index, price, reason);
            if (s_.scaled) {
                const double fill = r.booked.trade.exitFill;
                bookFill(i, g, index, -r.held, fill, fillFees(ls, -r.held, fill), kFillClose);
            }
        }
        r.held = 0;
        r.pos.adjusted = false;
        r.booked.exitTime = g;
        r.open = false;
        dirty_ = true;
        trades_.push_back(r.booked);
        entered_.push_back(r.entered);
        afterExit(i, index, reason);
    }

    // Closes every open position at the close of time g (its last close
    // on a time without a bar) for `reason`: a session's end, a ruin, a
    // margin call.
    void closeAll(int g, int reason) {
        for (std::size_t j = 0; j < in_.size(); ++j) {
            Run& r = runs_[j];
            if (!r.open) continue;
            const int bar = static_cast<int>(r.hasBar ? r.bar : r.bar - 1);
            closeOn(j, g, bar, in_[j].bars.close[static_cast<std::size_t>(bar)], reason);
        }
    }

    // Whether instrument i's open scaled position changes on its bar of
    // this time: at its close (`atClose`, close fills) towards the target of
    // that bar, or at its open towards the target of the bar before. A
    // change comes after the position's first fill and before its signal's
    // last bar, and inside a session only on a bar a fill may be made on.
    bool changes(std::size_t i, bool atClose) const {
        const Run& r = runs_[i];
        if (!r.hasBar) return false;
        const int b = static_cast<int>(r.bar);
        const int j = atClose ? b : b - 1;
        const int entryBar = r.booked.trade.entryBar;
        if (j >= in_[i].signals.exits[r.t]) return false;
        if (atClose ? b < entryBar || (b == entryBar && r.enteredAtClose) : b <= entryBar) {
            return false;
        }
        const ExecutionRules& ls = in_[i].rules;
        if (ls.session.size() != 0 && !sessionFillBar(ls, b)) return false;
        return std::fabs(in_[i].targets[static_cast<std::size_t>(j)]) != r.target;
    }

    // The change of instrument i's position at the open of its bar of time
    // g, then the bar played: a level the open is past closes the whole
    // position there, the units just traded included.
    void changeAtOpen(std::size_t i, int g) {
        Run& r = runs_[i];
        r.changeAtOpen = false;
        adjust(i, g, false);
        advance(i);
        if (r.exiting && r.exitAtOpen) bookExit(i, g);
        dirty_ = true;
    }

    // Moves instrument i's position to the target of its bar of time g (at
    // the close with `atClose`, else at the open, of the bar before) as
    // bookScaledLedger() does: an addition sized on the account's equity at
    // that fill and paid from the free cash under the cash limit (cut:
    // what the cash pays for; skipped: not made), a reduction by its share
    // of the units held. The target moves even when no units trade.
    void adjust(std::size_t i, int g, bool atClose) {
        Run& r = runs_[i];
        const PortfolioInstrument& inst = in_[i];
        const ExecutionRules& ls = inst.rules;
        const int b = static_cast<int>(r.bar);
        const double v = std::fabs(inst.targets[static_cast<std::size_t>(atClose ? b : b - 1)]);
        const double p = atClose ? fillPrice(inst.bars.close, "close", b)
                                 : fillPrice(inst.bars.open, "open", b);
        const bool adds = v > r.target;
        const double fill = scaledChangeFill(ls, p, adds, r.isShort);
        double u = 0;
        if (adds) {
            marks(atClose);
            const double equityNow = cash_ + openValue_;
            u = scaledChangeUnits(ls, v, r.target, equityNow, r.held, fill);
            bool wasCut = false;
            if (u != 0) {
                double free = cash_ - shortTie_ - feesKept_;
                if (free < kDustCash * equityNow) free = 0;
                u = cashLimitedUnits(ls, s_.cashLimit, u, free, fill, wasCut);
            }
            if (wasCut) ++summary_.cut[i];
        } else {
            u = scaledChangeUnits(ls, v, r.target, 0, r.held, fill);
        }
        r.target = v;
        if (u == 0) return;
        const double signedU = adds == r.isShort ? -u : u;
        const double fees = fillFees(ls, signedU, fill);
        cash_ -= signedU * fill + fees;
        r.held += signedU;
        r.pos.change(adds, u, signedU, fill, p, fees);
        r.heldFill = r.pos.openedValue / r.pos.opened;
        r.exitFees = fillFees(ls, -r.held, r.heldFill);
        dirty_ = true;
        bookFill(i, g, b, signedU, fill, fees, adds ? kFillAdd : kFillReduce);
    }

    void bookFill(std::size_t i, int g, int bar, double u, double fill, double fees, int kind) {
        summary_.fills.push_back(PortfolioFill{
            first_ + i, g, LedgerFill{runs_[i].entered, bar, u, fill, fees, kind}});
    }

    // The equity at the close of the time booked, summed in the order of
    // the instruments, and the gross value of the positions.
    double equityAtClose(double& gross) const {
        double eq = cash_;
        gross = 0;
        for (std::size_t j = 0; j < in_.size(); ++j) {
            const Run& r = runs_[j];
            if (!r.open) continue;
            const double v = r.held * lastClose(j);
            eq = eq + v;
            gross += std::fabs(v);
        }
        return eq;
    }

    // The financing of time g, on what the account held after the time
    // before (each position at its last close before g): the borrow fee of
    // each short is its trade's, the interest on the cash is shared by the
    // positions open by their gross values. Times on which no instrument of
    // the account has a bar accrue nothing: the next one pays for them.
    void accrue(int g) {
        const int from = accrued_;
        accrued_ = g;
        if (!financed_ || from < 0 || ruined_ >= 0) return;
        const double years =
            (s_.seconds[static_cast<std::size_t>(g)] - s_.seconds[static_cast<std::size_t>(from)]) /
            (365.0 * 86400.0);
        double cashCost = 0;
        if (s_.cashRate > 0) {
            if (cash_ < 0 || (s_.cashInterest && cash_ > 0)) {
                cashCost = -(s_.cashRate * years * cash_);
            }
        }
        double cost = 0;
        double gross = 0;
        int count = 0;
        for (std::size_t j = 0; j < in_.size(); ++j) {
            if (!runs_[j].open) continue;
            gross += std::fabs(runs_[j].held * closeBefore(j));
            ++count;
        }
        for (std::size_t j = 0; j < in_.size(); ++j) {
            Run& r = runs_[j];
            if (!r.open) continue;
            const double u = r.held;
            const double rate = in_[j].rules.borrowRate;
            double part = 0;
            if (rate > 0 && u < 0) {
                part = rate * years * std::fabs(u * closeBefore(j));
                cost += part;
            }
            if (s_.cashRate > 0) {
                const double v = std::fabs(u * closeBefore(j));
                const double share = gross > 0 && std::isfinite(gross) ? v / gross : 1.0 / count;
                part += cashCost * share;
            }
            r.booked.trade.financing += part;
        }
        if (s_.cashRate > 0) cost -= -cashCost;
        cash_ -= cost;
        financing_ += cost;
    }

    const std::vector<PortfolioInstrument>& in_;
    const PortfolioSettings& s_;
    int times_;
    std::size_t first_;
    ArrayView<double> totals_;
    std::vector<PortfolioTrade>& trades_;
    PortfolioBars out_;
    std::vector<Run> runs_;
    PortfolioSummary summary_;
    double cash_ = 0;
    int ruined_ = -1;
    bool financed_ = false;
    int accrued_ = -1;  // the last time whose financing is booked
    double financing_ = 0;
    bool dirty_ = true;  // the marks below are to be taken again
    double openValue_ = 0, shortTie_ = 0, feesKept_ = 0;
    std::size_t entries_ = 0;
    std::vector<std::size_t> entered_;
};

// Accounts of their own: the instruments do not touch each other, so each
// is booked alone over all the times, reading its own bars in order (where
// a pass across all of them at once would hop between their columns on
// every time), and the accounts are summed time by time afterwards, in
// their order, as one pass would sum them.
template <class Book>
PortfolioSummary bookApart(const std::vector<PortfolioInstrument>& in,
                                  const PortfolioSettings& s, int times,
                                  std::vector<PortfolioTrade>& trades, const PortfolioBars& out,
                                  InterruptPoll& poll) {
    const std::size_t k = in.size();
    const std::size_t rows = static_cast<std::size_t>(times);
    PortfolioSettings own = s;
    own.shared = true;
    own.capital = s.capital / static_cast<double>(k);
    PortfolioSummary summary;
    summary.skipped.assign(k, 0);
    summary.cut.assign(k, 0);
    summary.cancelled.assign(k, 0);
    summary.accountRuined.assign(k, -1);
    summary.ruined = -1;
    std::vector<double> total(rows), equity(rows), cash(rows);
    std::vector<PortfolioTrade> booked;
    // The entry time of each trade, apart from the trades, which are large:
    // the merge below reads k lists at once, and reads them from here.
    std::vector<int> entryTimes;
    entryTimes.reserve(trades.capacity());
    std::vector<std::size_t> from(k + 1, 0);
    for (std::size_t i = 0; i < k; ++i) {
        const std::vector<PortfolioInstrument> one(1, in[i]);
        const PortfolioBars part{LedgerBars{}, ArrayView<double>(cash.data(), rows),
                                 out.value.size() == 0
                                     ? ArrayView<double>()
                                     : ArrayView<double>(out.value.data() + i * rows, rows)};
        booked.clear();
        Book book(one, own, times, booked, part, i, ArrayView<double>(equity.data(), rows));
        const PortfolioSummary got = book.run(poll);
        summary.skipped[i] = got.skipped[0];
        summary.cut[i] = got.cut[0];
        summary.cancelled[i] = got.cancelled[0];
        summary.financing += got.financing;
        summary.accountRuined[i] = got.accountRuined[0];
        // Each fill names its trade by its place among the instrument's
        // (in the order of its entries): here among all the trades.
        for (PortfolioFill f : got.fills) {
            f.fill.row += trades.size();
            summary.fills.push_back(f);
        }
        for (std::size_t g = 0; g < rows; ++g) {
            total[g] = i == 0 ? equity[g] : total[g] + equity[g];
            out.cash[g] = i == 0 ? cash[g] : out.cash[g] + cash[g];
        }
        trades.insert(trades.end(), booked.begin(), booked.end());
        for (const PortfolioTrade& t : booked) entryTimes.push_back(t.entryTime);
        from[i + 1] = trades.size();
    }
    EquityCurve curve(s.relative, s.capital, out.curve);
    for (std::size_t g = 0; g < rows; ++g) {
        curve.write(g, total[g]);
        // The portfolio is ruined when all its accounts together are.
        if (summary.ruined < 0 && total[g] <= 0) summary.ruined = static_cast<int>(g);
    }
    // In the order of their entries, merged from the instruments' lists
    // (each in that order already): by time, then instrument, each head one
    // number with the time above the instrument.
    using Head = std::uint64_t;
    const auto head = [&](std::size_t i, std::size_t q) {
        return (static_cast<Head>(static_cast<std::uint32_t>(entryTimes[q])) << 32) |
               static_cast<Head>(i);
    };
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
    std::vector<std::size_t> at(from.begin(), from.end() - 1);
    for (std::size_t i = 0; i < k; ++i) {
        if (at[i] < from[i + 1]) heads.push(head(i, at[i]));
    }
    summary.order.resize(trades.size());
    for (std::size_t j = 0; !heads.empty(); ++j) {
        const std::size_t i = static_cast<std::size_t>(heads.top() & 0xffffffffu);
        heads.pop();
        summary.order[j] = at[i]++;
        if (at[i] < from[i + 1]) heads.push(head(i, at[i]));
    }
    if (!summary.fills.empty()) {
        // The fills by time, then instrument, each naming its trade's row of
        // the table in the order of the entries.
        std::vector<std::size_t> row(trades.size());
        for (std::size_t q = 0; q < summary.order.size(); ++q) row[summary.order[q]] = q;
        for (PortfolioFill& f : summary.fills) f.fill.row = row[f.fill.row];
        std::stable_sort(summary.fills.begin(), summary.fills.end(),
                         [](const PortfolioFill& a, const PortfolioFill& b) {
                             return a.time < b.time;
                         });
    }
    return summary;
}

}  // namespace detail

// Books every instrument's trade list on the union of `times` times.
// `trades` receives the trades entered, cleared first (the summary's `order`
// lists them in the order of their entries). Throws std::invalid_argument naming the instrument's
// bars (`bars[[i]]`) when a price a fill needs is NA; `out` is then partly
// written and must be discarded.
inline PortfolioSummary portfolioLedger(const std::vector<PortfolioInstrument>& instruments,
                                        const PortfolioSettings& s, int times,
                                        std::vector<PortfolioTrade>& trades,
                                        const PortfolioBars& out, InterruptPoll& poll) {
    trades.clear();
    if (!s.shared && instruments.size() > 1) {
        return s.perTime
                   ? detail::bookApart<detail::PortfolioTimeBook>(instruments, s, times, trades,
                                                                  out, poll)
                   : detail::bookApart<detail::PortfolioBook>(instruments, s, times, trades, out,
                                                              poll);
    }
    if (s.perTime) {
        detail::PortfolioTimeBook book(instruments, s, times, trades, out);
        return book.run(poll);
    }
    detail::PortfolioBook book(instruments, s, times, trades, out);
    return book.run(poll);
}

}  // namespace vostrel

#endif
