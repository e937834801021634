// Scaling into and out of a position: the indicator's value is the target
// position, so that within a run of one sign a larger |value| buys more and
// a smaller one sells part of what is held. One position (a row of the
// trade table) runs from flat to flat; its fills are booked one by one on
// the account of ledger_algorithms.h with the steps of ledger_steps.h. The
// stops, trailing stop, target and time limit are those of the position's
// first fill and close all of it. Bar numbers are 0-based; the caller has
// checked the trade list (the runs of the indicator's sign) against the
// bars.
#ifndef VOSTREL_SCALING_ALGORITHMS_H
#define VOSTREL_SCALING_ALGORITHMS_H

#include <cmath>
#include <cstddef>

#include "arrays.h"
#include "backtest_algorithms.h"
#include "interrupts.h"
#include "ledger_algorithms.h"
#include "ledger_steps.h"
#include "trades_algorithms.h"

namespace vostrel {

// Why a fill was made: the first fill of a position, a rise of |indicator|
// that buys more, a fall that sells part, and the fill that closes it.
enum FillKind : int { kFillEntry = 1, kFillAdd = 2, kFillReduce = 3, kFillClose = 4 };

// One fill of a scaled position.
struct LedgerFill {
    std::size_t row;  // the position's row of the trade table
    int bar;
    double units;  // signed: above 0 a buy, below 0 a sell
    double price;  // the fill, slippage included
    double fees;
    int kind;  // FillKind
};

namespace detail {

// The position while it is open: the fills that opened it (the entry and
// each addition) and those that reduced or closed it, summed.
struct ScaledPosition {
    double opened = 0;       // units bought (sold for a short), > 0
    double openedValue = 0;  // their fills' value, sum of |u| * fill
    double openedPrice = 0;  // their reference prices' value, sum of |u| * price
    double closed = 0;       // units sold (bought for a short) back, > 0
    double closedValue = 0;
    double flow = 0;  // the signed value of all fills, sum of u * fill
    double fees = 0;
    bool adjusted = false;  // a fill beside the entry and the close

    // The entry of `units` (> 0; signed `u`) at `fill`, the reference price
    // `price`, paying `fees`.
    void enter(double units, double u, double fill, double price, double fees) {
        opened = units;
        openedValue = units * fill;
        openedPrice = units * price;
        flow = u * fill;
        this->fees = fees;
    }

    // A change of `units` (> 0; signed `u`) at `fill`, the reference price
    // `price`, paying `fees`: an addition (`adds`) or a reduction.
    void change(bool adds, double units, double u, double fill, double price, double fees) {
        if (adds) {
            opened += units;
            openedValue += units * fill;
            openedPrice += units * price;
        } else {
            closed += units;
            closedValue += units * fill;
        }
        flow += u * fill;
        this->fees += fees;
        adjusted = true;
    }
};

// The fill price of a change of a position at the reference price `p`:
// additions trade on the position's side, reductions against it.
inline double scaledChangeFill(const ExecutionRules& s, double p, bool adds, bool isShort) {
    return adds == isShort ? sellFill(p, s.slippage) : buyFill(p, s.slippage);
}

// The units (unsigned) of the change at `fill` that takes a position of
// `held` signed units from the weight `previous` to `target`: a rise buys
// what an entry of weight target - previous would at that fill, on the
// equity `equity`; a fall sells the share (previous - target) / previous of
// the units held. whole_units rounds down; 0 for none.
inline double scaledChangeUnits(const ExecutionRules& s, double target, double previous,
                                double equity, double held, double fill) {
    if (target > previous) return entryUnits(s, target - previous, equity, fill);
    double u = roundUnits(s, std::fabs(held) * (previous - target) / previous);
    if (!(u > 0) || !std::isfinite(u)) u = 0;
    return u;
}

// Closes a position `pos` that was changed after its entry, of `held`
// signed units, on bar `index` at the reference price `price` for
// `reason`, with the trade `r` as entered (its financing set): `fill` and
// `fees` get the close's, and `r` becomes the trade of the position,
// entered at the average of its opening fills with all the units they
// opened, left at the average of the fills that took them back, so that
// PnL is Units * (ExitFill - EntryFill) - Fees - Financing. Returns what
// the close takes from the cash.
inline double closeScaled(LedgerTrade& r, ScaledPosition& pos, const ExecutionRules& s,
                          const TradeState& st, bool isShort, double held, int index,
                          double price, int reason, double& fill, double& fees) {
    fill = isShort ? buyFill(price, s.slippage) : sellFill(price, s.slippage);
    fees = fillFees(s, -held, fill);
    pos.closed += std::fabs(held);
    pos.closedValue += std::fabs(held) * fill;
    pos.flow += -held * fill;
    pos.fees += fees;
    r.entryPrice = pos.openedPrice / pos.opened;
    r.entryFill = pos.openedValue / pos.opened;
    r.units = isShort ? -pos.opened : pos.opened;
    r.outcome = finishTrade(st, isShort, r.entryPrice, index, price, reason);
    r.exitFill = pos.closedValue / pos.closed;
    r.fees = pos.fees;
    r.pnl = -pos.flow - pos.fees;
    if (r.financing != 0) r.pnl -= r.financing;
    r.ret = r.pnl / pos.openedValue;
    return -held * fill + fees;
}

}  // namespace detail

// Books the positions `signals` (one per run of the sign of `indicator`:
// entry at its first bar, exit where the sign changes or on the last bar)
// on an account, with `indicator` giving the target of each bar. Each change of
// |indicator| inside a run, on a bar j after its first and before its
// exit, fills as an entry would (at the close of j, or at the open of j +
// 1 with `nextOpen`): a rise from w to w' buys the units that an entry of
// weight w' - w would buy at that fill (for equity sizing from the equity
// at that fill), a fall sells the fraction (w - w') / w of the units held;
// whole_units rounds each down, and a fill of no units is not made. At the
// open the fill comes before the bar is played, so that a level the open
// has passed closes the whole position with it. Positions whose first fill
// comes to no units, or that start after a ruin, are counted in `skipped`.
// `bookTrade(r)` gets each position closed, as a trade whose entry is the
// average of its opening fills (see scaledTrade()); `bookFill(f)` each fill,
// in order. Inside a session (ExecutionRules::session) the first fill and
// every change fill only on the bars an entry may fill on
// (sessionFillBar()): a change whose fill falls elsewhere fills on the first
// such bar, towards the target of that bar's signal, if it still differs
// from the position; exits fill where they fall. With `flatAtClose` a
// position open at the close of its session's last bar closes there
// (kExitSessionClose) and, as a trade without scaling, is not opened again
// in its run. With `reenter` a position closed by a stop, a target or its
// time limit is followed by a new one on the same side, signalled at the
// close `cooldown` bars after its exit while the run holds, at the target
// of that bar, entered by the same rules as the first. With an entry order
// the position opens by the order a signal places, as a trade without
// scaling is entered (openEntry()), sized by the target of its signal bar
// on the equity at the fill; the rest of a fill bar the order filled inside
// is played against the position's levels, and the changes of the target
// fill from the fill on, the first of them at the close of the fill bar,
// or the open of the bar after it, towards the target then.
template <class BookTrade, class BookFill, class Sink>
inline LedgerSummary bookScaledLedger(const Bars& bars, ConstArray<double> indicator,
                                      const LedgerSignals& signals, const ExecutionRules& s,
                                      BookTrade&& bookTrade, BookFill&& bookFill,
                                      const Sink& out, InterruptPoll& poll) {
    const int n = static_cast<int>(bars.close.size());
    const int last = n - 1;
    const std::size_t m = signals.entries.size();
    detail::Account<Sink> account(s, bars.close, out);
    LedgerSummary summary{0, -1, 0};
    std::size_t row = 0;
    const TickGrid orderGrid = tickGrid(s.tickSize);

    const bool inSession = s.session.size() != 0;
    // Whether a fill may be made on bar b: inside a session only on the
    // bars an entry may fill on.
    const auto fillsOn = [&](int b) { return !inSession || detail::sessionFillBar(s, b); };

    for (std::size_t t = 0; t < m; ++t) {
        const int x = signals.exits[t];
        // Inside a session, the position opens from the first bar on which
        // its entry fill, or its order, is inside the session, at the
        // target of that bar.
        int signal = signals.entries[t];
        if (inSession) signal = detail::sessionEntryBar(s, signal, x, last);
        if (signal < 0 || signal >= last) {
            ++summary.skipped;
            continue;
        }
        const bool isShort = signals.sides[t] < 0;
        // e: the bar whose close signals the position's first fill, the
        // run's first bar and then, for each re-entry, the bar its cooldown
        // ends on.
        for (int e = signal;;) {
            // The first fill, at market or by an order placed at the close
            // of e, as a trade without scaling enters.
            detail::EntryOpening opening;
            if (!detail::openEntry(account, s, orderGrid, bars, e, x, isShort, summary,
                                   opening)) {
                break;
            }
            const int entryBar = opening.bar;
            const detail::EntryFill at = opening.at;
            const double equityNow = account.cash() + account.units() * at.price;
            const double weight = e == signals.entries[t]
                                      ? signals.weights[t]
                                      : std::fabs(indicator[static_cast<std::size_t>(e)]);
            const double units = detail::entryUnits(s, weight, equityNow, at.fill);
            if (units == 0) {
                ++summary.skipped;
                break;
            }
            LedgerTrade r;
            const double signedUnits = isShort ? -units : units;
            const double cost = detail::enterTrade(r, s, t, entryBar, at, signedUnits);
            account.fill(signedUnits, cost);
            bookFill(LedgerFill{row, entryBar, signedUnits, at.fill, r.fees, kFillEntry});
            detail::ScaledPosition pos;
            pos.enter(units, signedUnits, at.fill, at.price, r.fees);
            // The fill on bar b at the reference price p that takes the
            // position from the weight `previous` to `target`.
            auto adjust = [&](int b, double p, double target, double previous) {
                account.accrue(b);
                const bool adds = target > previous;
                const double fill = detail::scaledChangeFill(s, p, adds, isShort);
                const double u = detail::scaledChangeUnits(
                    s, target, previous, account.cash() + account.units() * p, account.units(),
                    fill);
                if (u == 0) return;
                const double signedU = adds == isShort ? -u : u;
                const double fees = detail::fillFees(s, signedU, fill);
                account.fill(signedU, signedU * fill + fees);
                pos.change(adds, u, signedU, fill, p, fees);
                bookFill(LedgerFill{row, b, signedU, fill, fees, adds ? kFillAdd : kFillReduce});
            };

            // The walk through the bars after the first fill up to x, each
            // written once the bar before it is booked, so that a ruin or
            // margin call at a close is found before the next bar is played:
            // from e + 1 for a market entry, from the fill bar for an order,
            // the rest of that bar only when it filled inside it. Changes of
            // the target fill from the close of the fill bar, or from the
            // open of the bar after it, on; those made while an order rested
            // are caught up there.
            detail::TradeState st = detail::openSignal(s, signals, t, at.price);
            const int maxDuration = signals.maxDuration[t];
            double target = weight;
            int index = -1;
            double price = 0;
            int reason = kExitWindowEnd;
            bool closed = false;
            // Flat at the close of each session: a position still open at the
            // close of its session's last bar, before its signal exit fills,
            // closes there.
            const int end = detail::sessionCloseBar(s, entryBar, x, last);
            const bool sessionClose = end >= 0;
            const int through = sessionClose ? end : x;
            const int first = opening.fromOpen || opening.inside ? entryBar : entryBar + 1;
            for (int i = first; i <= through && !closed; ++i) {
                const int ruin = account.writeHeldUntil(i);
                if (ruin >= 0) {
                    index = ruin;
                    price = bars.close[static_cast<std::size_t>(ruin)];
                    reason = account.ruined() == ruin ? kExitLiquidation : kExitMarginCall;
                    closed = true;
                    break;
                }
                // At the next open: the change on the bar before fills first.
                // Inside a session a target fills on the first bar a fill may
                // be made on, if it still differs from the position then.
                const int j = i - 1;
                if (s.nextOpen && j >= entryBar && j < x && fillsOn(i)) {
                    const double v = std::fabs(indicator[static_cast<std::size_t>(j)]);
                    if (v != target) {
                        adjust(i, detail::fillPrice(bars.open, "open", i), v, target);
                        target = v;
                    }
                }
                const bool entered = opening.fromOpen && i == entryBar;
                if (opening.inside && i == entryBar) {
                    closed = detail::playFillBar(st, bars, isShort, s.entryOrder == kOrderLimit,
                                                 at.price, i, maxDuration, price, reason);
                } else {
                    closed = isShort ? detail::shortBar(st, bars, i, entryBar, maxDuration,
                                                        entered, price, reason)
                                     : detail::longBar(st, bars, i, entryBar, maxDuration,
                                                       entered, price, reason);
                }
                if (closed) {
                    index = i;
                    if (std::isnan(price)) detail::missingFillPrice("close", index);
                    break;
                }
                if (!s.nextOpen && i < x && fillsOn(i)) {
                    const double v = std::fabs(indicator[static_cast<std::size_t>(i)]);
                    if (v != target) {
                        adjust(i, detail::fillPrice(bars.close, "close", i), v, target);
                        target = v;
                    }
                }
            }
            if (!closed) {
                const detail::TradeState played = st;
                if (sessionClose) {
                    index = through;
                    price = detail::fillPrice(bars.close, "close", through);
                    reason = kExitSessionClose;
                } else {
                    index = detail::signalExit(st, bars, x, last, s.nextOpen, price);
                }
                const int ruin = account.writeHeldUntil(index);
                if (ruin >= 0) {
                    // Only the bar of a next-open exit is left to write: the
                    // close before it, without the open the exit would have seen.
                    st = played;
                    index = ruin;
                    price = bars.close[static_cast<std::size_t>(ruin)];
                    reason = account.ruined() == ruin ? kExitLiquidation : kExitMarginCall;
                }
            }

            account.accrue(index);
            r.financing = account.takeOpenFinancing();
            const double held = account.units();
            if (!pos.adjusted) {
                // A position of one entry and one close is the trade backtest()
                // books without scaling, to the bit.
                account.fill(-held, detail::closeTrade(r, s, st, isShort, index, price, reason));
                bookFill(LedgerFill{row, index, -held, r.exitFill,
                                    detail::fillFees(s, -held, r.exitFill), kFillClose});
            } else {
                double fill = 0, fees = 0;
                account.fill(-held, detail::closeScaled(r, pos, s, st, isShort, held, index,
                                                        price, reason, fill, fees));
                bookFill(LedgerFill{row, index, -held, fill, fees, kFillClose});
            }
            bookTrade(r);
            ++row;
            poll(static_cast<std::size_t>(index - entryBar) + 1);
            // A re-entry, as without scaling: after an exit by a level or the
            // time limit, a new position on the same side from the close its
            // cooldown ends on, while the run still holds.
            e = detail::reentryBar(s, index, reason, x, last);
            if (e < 0) break;
        }
    }
    account.writeFlatUntil(n);
    summary.ruined = account.ruined();
    summary.financing = account.financing();
    return summary;
}

// The label of a position's exit, as exitLabel() gives a trade's, when
// its run is one of the indicator's sign: the signal ends it when the
// sign at its planned exit differs from the sign at its first bar, else
// the data end there or a holding-time limit ended it.
inline int scaledExitLabel(int reason, ConstArray<double> indicator, int signal, int planned) {
    if (reason != kExitWindowEnd) return reason;
    const auto sign = [&](int k) {
        const double v = indicator[static_cast<std::size_t>(k)];
        return (v > 0) - (v < 0);
    };
    if (sign(signal) != sign(planned)) return kWindowSignal;
    return static_cast<std::size_t>(planned) < indicator.size() - 1 ? kWindowHoldingLimit
                                                                     : kWindowEndOfData;
}

}  // namespace vostrel

#endif
