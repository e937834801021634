// A trade list played through the bars with an execution model and booked
// in money on one account: fills at the close or the next open, slippage,
// commissions and position sizing by the steps of ledger_steps.h, and the
// per-bar equity of the account. Bar numbers are
// 0-based; the caller has checked every bar of the trade list against the
// bars (0 .. n-1, exit >= entry, each trade's entry at or after the bar on
// which the one before it ends), so nothing here tests bounds.
#ifndef VOSTREL_LEDGER_ALGORITHMS_H
#define VOSTREL_LEDGER_ALGORITHMS_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "arrays.h"
#include "interrupts.h"
#include "ledger_steps.h"
#include "trades_algorithms.h"

namespace vostrel {

// The per-bar results, n each. A drawdown without data (a default view) is
// not written: equityDrawdown() gives it from the equity.
//
// The equity curve hands its bars to a sink: this one writes each where it
// belongs; another may take them in some other way (the batch of level sets
// reduces them to statistics as they come, see BarStatistics). A sink's
// `bar(k, r, e, d)` takes bar k with its return, equity and drawdown, and
// `repeat(k, end)` bars k .. end - 1 equal to bar k - 1 but for a return of
// 0. For the loop over the bars of a trade it gives a writer with the same
// `bar()` (`writer(k, end)`, for bars k .. end - 1) and takes it back with
// `keep()`.
struct LedgerBars {
    ArrayView<double> returns;
    ArrayView<double> equity;
    ArrayView<double> drawdown;

    LedgerBars writer(std::size_t, std::size_t) const { return *this; }
    void keep(const LedgerBars&) const {}
    void bar(std::size_t k, double r, double e, double d) const {
        returns[k] = r;
        equity[k] = e;
        if (drawdown.data()) drawdown[k] = d;
    }
    void repeat(std::size_t k, std::size_t end) const {
        const double value = equity[k - 1];
        for (std::size_t i = k; i < end; ++i) {
            returns[i] = 0.0;
            equity[i] = value;
        }
        if (!drawdown.data()) return;
        const double dd = drawdown[k - 1];
        for (; k < end; ++k) drawdown[k] = dd;
    }
};


struct LedgerSummary {
    int skipped;  // trades of the list that were not entered
    int ruined;   // the first bar with equity 0 or less, or -1
    int cancelled;  // entry orders that expired or outlived their signal unfilled
    double financing = 0;  // the financing the account paid in all (earned: below 0)
};


namespace detail {

// The per-bar returns, equity and drawdown of an account, written bar by
// bar from its equity in money once everything on the bar is booked, to the
// sink `Sink` (see LedgerBars).
template <class Sink>
class BasicEquityCurve {
public:
    BasicEquityCurve(bool relative, double capital, const Sink& out)
        : relative_(relative), capital_(capital), out_(out), previous_(capital),
          peak_(relative ? capital : 0) {}

    void write(std::size_t k, double eq) { step(out_, k, eq, previous_, peak_); }

    // Bars k .. end - 1 (k < end) at one equity, as write() gives them bar
    // by bar: once the first is written the rest repeat it exactly, with a
    // return of 0 and the same drawdown (for finite equity, x / x is 1 and
    // x - x is 0, and the peak cannot move), so only the first divides. Flat
    // stretches between trades are most of the bars of many strategies.
    void writeRepeated(std::size_t k, std::size_t end, double eq) {
        step(out_, k, eq, previous_, peak_);
        if (!std::isfinite(eq)) {
            for (++k; k < end; ++k) step(out_, k, eq, previous_, peak_);
        } else {
            out_.repeat(k + 1, end);
        }
    }

    // Bars k .. end - 1 of an account holding `units` signed units beside `cash`,
    // each at its equity cash + units * close, exactly as write() gives them
    // bar by bar, up to the first bar whose equity is 0 or less, which is
    // not written: the position is liquidated at that close, so the bar's
    // equity is the cash after it. Returns that bar, or `end`. The running
    // state stays in locals for the loop: the stores to the outputs could
    // alias the members and would otherwise reload them on every bar.
    std::size_t writeHeld(std::size_t k, std::size_t end, double cash, double units,
                          ConstArray<double> close) {
        auto to = out_.writer(k, end);
        const double* const price = close.data();
        double previous = previous_;
        double peak = peak_;
        if (relative_) {
            for (; k < end; ++k) {
                const double eq = cash + units * price[k];
                if (eq <= 0) break;
                const double r = previous <= 0 ? 0.0 : eq / previous - 1;
                if (eq > peak) peak = eq;
                to.bar(k, r, eq, eq / peak - 1);
                previous = eq;
            }
        } else {
            const double capital = capital_;
            for (; k < end; ++k) {
                const double eq = cash + units * price[k];
                if (eq <= 0) break;
                const double profit = eq - capital;
                const double r = eq - previous;
                if (profit > peak) peak = profit;
                to.bar(k, r, profit, profit - peak);
                previous = eq;
            }
        }
        previous_ = previous;
        peak_ = peak;
        out_.keep(to);
        return k;
    }

private:
    // Bar k at equity eq after `previous`, with the running `peak`, to the
    // sink or its writer `to`.
    template <class To>
    void step(To& to, std::size_t k, double eq, double& previous, double& peak) const {
        if (relative_) {
            // A dead account earns nothing: no return once the previous
            // equity is 0 or less.
            const double r = previous <= 0 ? 0.0 : eq / previous - 1;
            if (eq > peak) peak = eq;
            to.bar(k, r, eq, eq / peak - 1);
        } else {
            const double profit = eq - capital_;
            if (profit > peak) peak = profit;
            to.bar(k, eq - previous, profit, profit - peak);
        }
        previous = eq;
    }

    bool relative_;
    double capital_;
    Sink out_;
    double previous_;  // equity of the bar before (capital before the first)
    double peak_;      // running maximum: of capital and equity, or of 0 and profit
};

using EquityCurve = BasicEquityCurve<LedgerBars>;

// The account while the list is booked: cash, the units held, and the next
// bar whose equity is still to be written.
// The account while the list is booked: cash, the units held, and the next
// bar whose equity is still to be written.
template <class Sink>
class Account {
public:
    Account(const ExecutionRules& s, ConstArray<double> close, const Sink& out)
        : close_(close), curve_(s.relative, s.capital, out), cash_(s.capital), rules_(s),
          financed_(financed(s)), perBar_(perBarAccount(s)) {}

    double cash() const { return cash_; }
    double units() const { return units_; }
    int ruined() const { return ruined_; }

    // A fill of u signed units that takes `cost` from the cash (its value
    // and fees, as enterTrade() and closeTrade() give them).
    void fill(double u, double cost) {
        cash_ -= cost;
        units_ += u;
    }

    // Writes the equity of the bars up to `bar` (exclusive) of the flat
    // account: every bar has the equity of the cash. Ruin: from the first
    // bar with no money left, nothing is opened.
    void writeFlatUntil(int bar) {
        if (next_ >= bar) return;
        if (perBar_) {
            writeEachUntil(bar);
            return;
        }
        curve_.writeRepeated(static_cast<std::size_t>(next_), static_cast<std::size_t>(bar),
                             cash_);
        if (ruined_ < 0 && cash_ <= 0) ruined_ = next_;
        next_ = bar;
    }

    // Writes the equity of the bars up to `bar` (exclusive) with the units
    // now held, cash plus units times the close, and stops before the first
    // of them whose equity is 0 or less: returns that bar, the one to
    // liquidate at its close, or -1. A bar is written only once everything
    // on it is booked, so an exit bar has the position already closed and a
    // reversal bar holds the new position.
    int writeHeldUntil(int bar) {
        if (next_ >= bar) return -1;
        if (perBar_) return writeEachUntil(bar);
        const std::size_t end = static_cast<std::size_t>(bar);
        const std::size_t stop =
            curve_.writeHeld(static_cast<std::size_t>(next_), end, cash_, units_, close_);
        next_ = static_cast<int>(stop);
        if (stop == end) return -1;
        if (ruined_ < 0) ruined_ = next_;
        return next_;
    }

    // Financing and margin calls. Books the financing of the bars up to
    // `bar` (inclusive) not yet booked, each on what the account held after
    // the bar before it: called before the fills of a bar, so that they see
    // the cash after its financing. Nothing accrues once the account is
    // ruined.
    void accrue(int bar) {
        if (!financed_) return;
        for (; accrued_ < bar && ruined_ < 0; ++accrued_) {
            const double cost = financingOf(accrued_ + 1);
            cash_ -= cost;
            total_ += cost;
            if (units_ != 0) open_ += cost;
        }
    }

    // The financing booked since the last call while a position was open.
    double takeOpenFinancing() {
        const double f = open_;
        open_ = 0;
        return f;
    }
    double financing() const { return total_; }

private:
    // The financing of bar k >= 1, a cost: the annual rates times the years
    // since bar k - 1 (actual/365), on the value of a short position at
    // that close and on the cash. A rate of 0 adds no term at all, so that
    // an infinite value cannot make it NaN.
    double financingOf(int k) const {
        const std::size_t i = static_cast<std::size_t>(k);
        const double years = (rules_.times[i] - rules_.times[i - 1]) / (365.0 * 86400.0);
        double cost = 0;
        if (rules_.borrowRate > 0 && units_ < 0) {
            cost += rules_.borrowRate * years * std::fabs(units_ * close_[i - 1]);
        }
        if (rules_.cashRate > 0) {
            if (cash_ < 0) {
                cost -= rules_.cashRate * years * cash_;
            } else if (rules_.cashInterest && cash_ > 0) {
                cost -= rules_.cashRate * years * cash_;
            }
        }
        return cost;
    }

    // writeFlatUntil() and writeHeldUntil() bar by bar, for financing or
    // margin calls: each bar's financing, then its equity. With a position
    // open it stops before the first bar whose equity is 0 or less (ruin)
    // or below the maintenance margin of the gross position value at the
    // close (a margin call) and returns that bar; else -1.
    int writeEachUntil(int bar) {
        for (; next_ < bar; ++next_) {
            accrue(next_);
            const double price = close_[static_cast<std::size_t>(next_)];
            const double eq = cash_ + units_ * price;
            if (units_ != 0) {
                if (eq <= 0) {
                    if (ruined_ < 0) ruined_ = next_;
                    return next_;
                }
                if (rules_.maintenanceMargin > 0 &&
                    eq < rules_.maintenanceMargin * std::fabs(units_ * price)) {
                    return next_;
                }
            } else if (ruined_ < 0 && cash_ <= 0) {
                ruined_ = next_;
            }
            curve_.write(static_cast<std::size_t>(next_), eq);
        }
        return -1;
    }

    ConstArray<double> close_;
    BasicEquityCurve<Sink> curve_;
    double cash_;
    double units_ = 0;
    int next_ = 0;
    int ruined_ = -1;
    const ExecutionRules& rules_;
    bool financed_;
    bool perBar_;      // financing or margin calls: the bars are written one by one
    int accrued_ = 0;  // the last bar whose financing is booked (bar 0 has none)
    double total_ = 0; // all financing booked
    double open_ = 0;  // financing booked while a position was open, not yet taken
};

// The opening of a trade or position signalled at the close of bar e, its
// signal holding through bar x: a market entry at that close, or at the
// open of e + 1 for next-open fills, or an entry order placed at that
// close at orderLevel() that works on the bars after e up to its expiry or
// the signal's last bar, whichever comes first, and fills where
// findOrderFill() (inside a session findSessionOrderFill()) finds it. The
// bars before the fill are booked flat and the financing up to its bar, so
// that the caller sizes the entry on the equity at the fill. False when
// nothing opens: the account is ruined by then (counted in `skipped`) or
// the order is not filled (counted in `cancelled`).
struct EntryOpening {
    int bar = 0;            // the bar of the fill
    EntryFill at{0, 0};     // its reference price and its fill after slippage
    bool fromOpen = false;  // filled at the open of that bar
    bool inside = false;    // an order filled inside that bar
};

template <class Sink>
inline bool openEntry(Account<Sink>& account, const ExecutionRules& s, const TickGrid& grid,
                      const Bars& bars, int e, int x, bool isShort, LedgerSummary& summary,
                      EntryOpening& opening) {
    if (s.entryOrder == kOrderMarket) {
        // Close fills enter at the close of the signal bar e; next-open
        // fills at the open of E = e + 1. Everything before the entry bar
        // is booked: the trade before this one has exited on or before it
        // (exits come before entries on a bar), so the account is flat and
        // its bars up to here are known.
        opening.bar = s.nextOpen ? e + 1 : e;
        account.writeFlatUntil(opening.bar);
        if (account.ruined() >= 0) {
            ++summary.skipped;
            return false;
        }
        opening.at = entryFill(s, bars, opening.bar, s.nextOpen, isShort);
        opening.fromOpen = s.nextOpen;
        opening.inside = false;
    } else {
        // The bars up to e are flat.
        account.writeFlatUntil(e + 1);
        if (account.ruined() >= 0) {
            ++summary.skipped;
            return false;
        }
        const bool below = orderFillsBelow(s, isShort);
        const double level = orderLevel(s, grid, fillPrice(bars.close, "close", e), isShort);
        const int until = s.entryExpiry >= x - e ? x : e + s.entryExpiry;
        OrderFill fill{0, 0, false};
        const bool filled = s.session.size() != 0
                                ? findSessionOrderFill(s, bars, level, below, e, x, fill)
                                : findOrderFill(bars, level, below, e + 1, until, fill);
        if (!filled) {
            ++summary.cancelled;
            return false;
        }
        opening.bar = fill.bar;
        account.writeFlatUntil(opening.bar);
        opening.at = entryFillAt(s, fill.price, isShort);
        opening.fromOpen = fill.atOpen;
        opening.inside = !fill.atOpen;
    }
    // The financing of the bars up to the entry bar, before the entry is
    // sized.
    account.accrue(opening.bar);
    return true;
}

}  // namespace detail

// Books the trade list on an account that starts with `capital` in cash.
// `book(r)` receives each trade r entered, in order. Trades the account does
// not enter (no whole unit, a weight of 0, units that are not finite, ruin,
// a signal on the last bar) are counted in `skipped`. When the equity at a
// bar's close is 0 or less with a position open, the position is closed at
// that close (a liquidation, kExitLiquidation) and nothing is entered
// afterwards.
// With an entry order, a signal places it at its bar's close and it works
// from the next bar for `entryExpiry` bars, and no longer than the signal:
// one that does not fill is counted in `cancelled`. Inside a session only
// the bars inside it fill an order and count towards its expiry, and with
// `flatAtClose` an order ends at the last bar of its session. With `reenter`, a trade
// closed by a stop, a target or its time limit is signalled again at the
// close `cooldown` bars after its exit bar, while its signal still holds,
// and entered by the same rules as the first.
// Throws std::invalid_argument when a price a fill needs is NA; `out` is
// then partly written and must be discarded.
// The bars go to `out`, LedgerBars or another sink of the equity curve.
template <class Book, class Sink>
inline LedgerSummary bookLedger(const Bars& bars, const LedgerSignals& signals,
                                const ExecutionRules& s, Book&& book, const Sink& out,
                                InterruptPoll& poll) {
    const int n = static_cast<int>(bars.close.size());
    const int last = n - 1;
    const std::size_t m = signals.entries.size();
    detail::Account<Sink> account(s, bars.close, out);
    LedgerSummary summary{0, -1, 0};
    const TickGrid orderGrid = tickGrid(s.tickSize);

    for (std::size_t t = 0; t < m; ++t) {
        const int x = signals.exits[t];
        // Inside a session, the signal is entered from the first bar on
        // which its entry fill, or its order, is inside the session.
        int signal = signals.entries[t];
        if (s.session.size() != 0) signal = detail::sessionEntryBar(s, signal, x, last);
        // A signal on the last bar has no bar left to trade on.
        if (signal < 0 || signal >= last) {
            ++summary.skipped;
            continue;
        }
        const bool isShort = signals.sides[t] < 0;
        // e: the bar whose close signals the entry, the first bar of the
        // signal and then, for each re-entry, the bar its cooldown ends on.
        for (int e = signal;;) {
            detail::EntryOpening opening;
            if (!detail::openEntry(account, s, orderGrid, bars, e, x, isShort, summary,
                                   opening)) {
                break;
            }
            const int entryBar = opening.bar;
            const detail::EntryFill at = opening.at;
            const bool fromOpen = opening.fromOpen;  // entered at the open of the entry bar
            const bool inside = opening.inside;      // an order filled inside the entry bar
            // The equity at the time of the fill: cash plus the units held
            // at the fill's reference price, after any exit on this bar.
            const double equityNow = account.cash() + account.units() * at.price;
            const double units = detail::entryUnits(s, signals.weights[t], equityNow, at.fill);
            if (units == 0) {
                ++summary.skipped;
                break;
            }

            // The walk through the bars: close fills as processTrade plays
            // them (bars e + 1 .. x); fills at an open through the entry bar
            // from its open on, then the bars after it up to x; a fill
            // inside a bar through the rest of that bar, then the bars after
            // it.
            const detail::TradeState opened = detail::openSignal(signals, t, at.price, orderGrid);
            detail::TradeState st = opened;
            const int first = fromOpen ? entryBar : entryBar + 1;
            const int maxDuration = signals.maxDuration[t];
            int index = 0;
            double price = 0;
            int reason = kExitWindowEnd;
            auto play = [&](int through) {
                if (inside && detail::playFillBar(st, bars, isShort, s.entryOrder == kOrderLimit,
                                                  at.price, entryBar, maxDuration, price,
                                                  reason)) {
                    index = entryBar;
                    return true;
                }
                return detail::playTrade(st, bars, isShort, first, through, entryBar,
                                         maxDuration, fromOpen, index, price, reason);
            };
            // Flat at the close of each session: a trade still open at the
            // close of its session's last bar, before its signal exit fills,
            // closes there.
            const int end = detail::sessionCloseBar(s, entryBar, x, last);
            const bool sessionClose = end >= 0;
            const int through = sessionClose ? end : x;
            if (play(through)) {
                // A duration exit fills at the close, which may be missing;
                // the other exits fill at prices their tests compared.
                if (std::isnan(price)) detail::missingFillPrice("close", index);
            } else if (sessionClose) {
                index = through;
                price = detail::fillPrice(bars.close, "close", through);
                reason = kExitSessionClose;
            } else {
                index = detail::signalExit(st, bars, x, last, s.nextOpen, price);
            }

            // Entry, the bars held, then the exit on its bar; the exit bar's
            // equity is written later, once any entry on it is booked too.
            LedgerTrade r;
            const double signedUnits = isShort ? -units : units;
            account.fill(signedUnits, detail::enterTrade(r, s, t, entryBar, at, signedUnits));
            const int ruin = account.writeHeldUntil(index);
            if (ruin >= 0) {
                // The equity at the close of a bar before the exit is 0 or
                // less, or below the margin: the trade ends at that close
                // instead. Nothing closed it up to there, so the walk
                // replayed to that bar sees the same prices and gives the
                // excursions up to the liquidation.
                st = opened;
                play(ruin);
                index = ruin;
                price = bars.close[static_cast<std::size_t>(ruin)];
                reason = account.ruined() == ruin ? kExitLiquidation : kExitMarginCall;
            }
            // The exit bar's financing is the position's, booked before its
            // exit.
            account.accrue(index);
            r.financing = account.takeOpenFinancing();
            account.fill(-signedUnits,
                         detail::closeTrade(r, s, st, isShort, index, price, reason));
            book(r);
            poll(static_cast<std::size_t>(index - entryBar) + 1);
            // A re-entry needs an exit by a level or the time limit, and the
            // signal still holding at the close its cooldown ends on.
            e = detail::reentryBar(s, index, reason, x, last);
            if (e < 0) break;
        }
    }
    account.writeFlatUntil(n);
    summary.ruined = account.ruined();
    summary.financing = account.financing();
    return summary;
}

// bookLedger() into `trades` (cleared first; the caller reserves it).
template <class Sink>
inline LedgerSummary backtestLedger(const Bars& bars, const LedgerSignals& signals,
                                    const ExecutionRules& s, std::vector<LedgerTrade>& trades,
                                    const Sink& out, InterruptPoll& poll) {
    trades.clear();
    return bookLedger(bars, signals, s, [&trades](const LedgerTrade& r) { trades.push_back(r); },
                      out, poll);
}

// The drawdown of the equity curve `equity` of an account of `capital`, as
// EquityCurve writes it bar by bar: the fall from the running peak (of the
// capital and the equity; in absolute mode, where the equity is the profit,
// of 0 and the profit) as a fraction, or in money in absolute mode.
inline void equityDrawdown(ConstArray<double> equity, double capital, bool relative,
                           ArrayView<double> out) {
    double peak = relative ? capital : 0;
    for (std::size_t k = 0; k < equity.size(); ++k) {
        const double v = equity[k];
        if (v > peak) peak = v;
        out[k] = relative ? v / peak - 1 : v - peak;
    }
}

// The account that puts its capital into the instrument on the first bar
// and holds it to the last: backtest()'s buy-and-hold benchmark, and through
// buyAndHoldSeries() also every benchmark R asks for (benchmark_series() for a
// user's prices, the walk-forward and portfolio benchmarks), so all are one
// curve. The returns are the simple returns of `close` (0 on the first bar);
// the equity compounds them in long double, as cumprod() does; the running
// peak propagates NA as cummax() does and is at least the capital. In
// absolute mode the equity is the profit and the drawdown is in money; the
// returns stay rates. A missing close leaves the returns beside it missing
// and the equity missing from there on. A series of `out` without data (a
// default view) is not written.
inline void buyAndHold(ConstArray<double> close, double capital, bool relative,
                       const LedgerBars& out) {
    double* const returns = out.returns.data();
    double* const equity = out.equity.data();
    double* const drawdown = out.drawdown.data();
    const std::size_t n = close.size();
    long double growth = 1;
    double runningMax = -HUGE_VAL;
    const double lowestPeak = relative ? capital : 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double r = k == 0 ? 0.0 : close[k] / close[k - 1] - 1;
        // 1 + r is rounded to a double before it is multiplied, as R adds
        // the vectors before cumprod() sees them.
        const double factor = 1 + r;
        growth *= factor;
        double eq = capital * static_cast<double>(growth);
        if (!relative) eq = eq - capital;
        if (std::isnan(eq) || std::isnan(runningMax)) {
            runningMax = runningMax + eq;
        } else {
            runningMax = runningMax > eq ? runningMax : eq;
        }
        const double peak = lowestPeak > runningMax ? lowestPeak : runningMax;
        if (returns) returns[k] = r;
        if (equity) equity[k] = eq;
        if (drawdown) drawdown[k] = relative ? eq / peak - 1 : eq - peak;
    }
}

}  // namespace vostrel

#endif
