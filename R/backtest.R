#' Backtest a strategy in one call
#'
#' From bar prices and an indicator series (the position to hold on each
#' bar) to trades, fills, fees and an account in money: per-bar returns, an
#' equity curve and its drawdown. The call caps the holding times when any
#' limit is given, takes the trades from the indicator, plays each trade
#' through the bars against its stop, trailing stop, target and time limit
#' at the tick, and books every fill in one cash account.
#'
#' @section Fills:
#' With `entry = "close"` a trade is entered at the close of the bar on
#' which its position first appears in `indicator` and held until the
#' indicator changes, when it leaves at that bar's close, unless a stop,
#' target or `max_duration` closes it earlier. With `entry = "next_open"`
#' every order a signal causes fills at the open of the following bar: the
#' entry (the trade is then played through that bar from its open on), the
#' exit when the indicator changes, and both halves of a reversal. A trade
#' still open on the last bar closes at its close; a signal on the last bar
#' opens nothing. Stops and targets are set from the entry's reference price
#' (the close, or the open with `"next_open"`), and `max_duration` counts
#' bars from the bar of the entry fill.
#'
#' @section Entry orders and re-entry:
#' With `entry_order = "limit"` or `"stop"` a signal places an order at the
#' close of its bar instead of filling there. A long limit rests at the
#' close times `1 - entry_offset` and a long stop at the close times `1 +
#' entry_offset`; a short limit rests above the close and a short stop
#' below it. The level is rounded to the tick like every other level (a
#' negative close mirrors the offset, so that a limit stays on the better
#' side). The order works from the next bar on: it fills at that bar's
#' open when the open is already past the level (the better open for a
#' limit, the worse for a stop), at the level when the bar's range reaches
#' it, and not otherwise. An order not filled within `entry_expiry` bars,
#' or by the bar on which the indicator leaves its value, is cancelled:
#' `cancelled` counts these orders, apart from `skipped`. `entry` then says
#' only when signal exits fill (at the close or the next open). Stops,
#' targets and `max_duration` start from the order's fill, and slippage and
#' fees apply to it as to every fill.
#'
#' A fill inside a bar plays the rest of that bar from the fill on, along
#' the same path as every bar (open, the extreme against the trade, the
#' extreme in its favour, close): a limit fills on the way to the adverse
#' extreme, so the trade's stop can still be hit by that extreme, and its
#' target by the other one after it (with both reached, the stop first); a
#' stop order fills on the way to the favourable extreme, after the adverse
#' one, which the trade never saw, so on that bar only the target (at the
#' favourable extreme) or a level the close is past (filled at the close)
#' can close it. A level that the tick puts at or past the fill itself
#' closes the trade at the fill, with the code of a gap at the open.
#'
#' With `reenter = TRUE`, a trade closed by its stop, trailing stop, target
#' or `max_duration` is followed by a new trade on the same side while the
#' indicator still holds its value: the new trade is signalled at the close
#' of the bar `cooldown` bars after the exit bar (`cooldown = 0`: the exit
#' bar's own close) and entered with the same rules as the first (at that
#' close or the next open, or by an order placed at that close). A
#' cancelled order or an exit by the signal ends the run of re-entries;
#' so does ruin. Every trade of the run is a row of `trades`.
#'
#' @section Scaling into and out of a position:
#' With `scaling = "none"` (the default) every change of the indicator's
#' value is a new trade: from 1 to 2 the trade is closed and a new one of
#' twice the amount opened, paying fees on both. With `scaling = "adjust"`
#' the indicator's value is the target position instead. A position runs
#' from flat to flat over a run of one sign: it is entered as a trade is, at
#' the size of its first value, and each later change of the absolute value
#' inside the run fills where an entry would (at the close of the bar whose
#' value changed, or the next open with `entry = "next_open"`). A rise from
#' `w` to `w2` buys what an entry of `w2 - w` would buy at that fill: under
#' `size_type = "equity"` `(w2 - w) * size` of the equity at that fill (the
#' cash plus the units held at the fill's reference price, fees inside as
#' for an entry), under `"value"` and `"units"` `(w2 - w) * size` money or
#' units. A fall sells the share `(w - w2) / w` of the units held, so from 2
#' to 1 half. Each fill pays slippage and fees on what it trades only, and
#' `whole_units` rounds each fill down (a fill of no units is not made). A
#' change of sign is two fills: the close of the position, then the entry
#' of the new one. At a next open the change fills first, then the bar is
#' played, so a level that open is past closes the whole position, the
#' units just traded included.
#'
#' The stop, trailing stop and target of a position are set from its first
#' fill, and `max_duration` counts from it; any of them, a liquidation or a
#' margin call closes the whole position, which then stays flat until the
#' indicator goes flat or changes sign. A position whose first fill comes to
#' no units counts in `skipped` and is not entered later in its run.
#' `trades` has one row per position: `Units` all the units its opening
#' fills bought (sold, for a short), `EntryPrice` and `EntryFill` their
#' averages weighted by units, `ExitFill` the average of the fills that
#' took them back, `ExitPrice` the reference price of the last fill (the
#' one `Reason` names), `Gain`, `MAE` and `MFE` against `EntryPrice`, and
#' `Fees`, `PnL` and `Return` of all its fills, so that `PnL` is `Units *
#' (ExitFill - EntryFill) - Fees` (less `Financing`) and `Return` is `PnL`
#' over what the opening fills paid. The result gains `fills`, every fill.
#' The holding-time limits act on the indicator first, as [cap_duration()]
#' does, and its values after them are the targets (a bar held by a minimum
#' holds 1 or -1). Financing and margin calls act on the account as without
#' scaling.
#'
#' In a `session`, the first fill and every change fill only where an entry
#' may (see "Financing, margin and sessions"): a change whose fill falls
#' outside the session fills at the first fill inside it, if the target
#' then still differs from the position, and towards the target of that
#' bar (a change that is undone before the session opens trades nothing).
#' A position's first fill is sized by the target of the bar it is
#' signalled on. Exits fill where they fall. With `flat_at_close = TRUE` the
#' whole position is closed at the close of its session's last bar
#' (`ReasonLabel` "session close"), where no change fills, and, as a trade
#' without scaling, its run is not traded again in the next session. With
#' `reenter = TRUE` a position closed by a stop, a target or `max_duration`
#' is followed by a new position on the same side, signalled at the close
#' `cooldown` bars after its exit while the run of the indicator's sign
#' holds, of the target of that bar, and entered by the same rules as the
#' first. An indicator of -1, 0 and 1 alone books the same trades with
#' scaling as without, sessions, re-entry and entry orders included.
#' [backtest_portfolio()] plays scaling by the same rules on its account.
#'
#' With `entry_order = "limit"` or `"stop"` the order governs how a
#' position is opened from flat, as a trade without scaling is entered: the
#' close of the bar that signals it places the order at its level, it fills
#' at the open when the open is past the level or at the level inside the
#' bar, works for `entry_expiry` bars, and is cancelled when its run ends
#' first (counted in `cancelled`, apart from `skipped`). The first fill
#' buys the target of the signal bar, on the equity at the fill. After a
#' fill inside a bar, the rest of that bar is played against the
#' position's stop and target, which are set from that fill. Once the
#' position is open, changes of the target fill at market by `entry` as
#' above; the first chance is the close of the fill's bar (`entry =
#' "close"`) or the open of the bar after it (`"next_open"`), where the
#' position is adjusted to the target then if it differs from the one the
#' order was sized on, so a change made while the order rested is caught
#' up there. A re-entry places a new order of the same type. In a session
#' the order rests and fills as without scaling, and the changes fill as
#' above.
#'
#' Inside a bar the prices are taken in the order open, the extreme against
#' the position (the low of a long trade), the extreme in its favour, close:
#' a level that the open has already passed fills at the open, one passed
#' inside the bar fills at the level itself, and a level the bar does not
#' reach does not fill. This holds on the bar entered at its open too: a
#' stop that the rounding to the tick puts at or past the entry price fills
#' at that open. So on a bar that passes the bar checks no fill's reference
#' price lies outside the bar's low-to-high range.
#'
#' A fixed and a trailing stop together: with both `stop_loss` and
#' `stop_trailing` given, both are active and the level nearer the price
#' fires (on a tie, the fixed stop). [simulate_trades()] differs here: there
#' the trailing stop replaces the fixed one. The codes of `trades$Reason`
#' and their readable labels in `trades$ReasonLabel` say which of these
#' closed each trade.
#'
#' A level is its distance times the reference price, rounded to the tick
#' as decimal prices round (see [simulate_trade()]: 11.40 times 1.10 on a
#' tick of 0.01 is exactly the price 12.54). For a negative price (a spread,
#' in absolute mode) the distance is mirrored, so that a stop stays on the
#' losing side and a target on the winning side: a long at -20 with a 5 %
#' stop has its stop at -21.
#'
#' The level arguments take one value for all trades, one value per trade
#' (in the order of the trades), or one value per bar, of which each trade
#' uses the value on its signal bar (handy for stops that follow
#' volatility). `NA` switches the level off.
#'
#' @section The account:
#' The account starts with `capital` in cash. A trade's amount is `size`
#' times the absolute indicator value on its signal bar (0.5 is half; values
#' are never truncated): with `size_type = "equity"` a fraction of the
#' equity at the time of the fill (`size = 1` is all in), with `"value"` an
#' amount of money, with `"units"` a number of units. Units are the amount
#' over the entry fill price and are fixed for the life of the trade; a
#' short holds negative units. A fraction of the equity is all the entry
#' spends, fees included: the units pay for themselves, for the entry's
#' fees and for the fees the exit will cost at the entry's fill price,
#' `units = (size * abs(indicator) * equity - 2 * commission_fixed) /
#' (EntryFill * (1 + 2 * commission))`, without costs simply the amount
#' over the fill price.
#' Value and units sizing pay the fees on top. `whole_units = TRUE` rounds
#' the units down; a trade that comes to no units, or to units that are not
#' finite (a fill price of 0 in absolute mode), is not entered and counts
#' in `skipped`. Sizing above the equity borrows: the cash goes below 0 and
#' the account is leveraged.
#'
#' Every fill (entries, exits, both halves of a reversal, stops and
#' targets) pays `commission` times its absolute value plus
#' `commission_fixed`, from the cash, and `slippage` moves its price against
#' the trader by that fraction of the price's absolute value: a buy fills
#' at the reference price times `1 + slippage`, a sell at `1 - slippage`
#' (the other way round for a negative price).
#' The equity on a bar is the cash plus the units held times the close.
#' `returns` is the relative change of the equity from bar to bar (the
#' change in money with `relative = FALSE`).
#'
#' When the equity at a bar's close is 0 or less, the account is ruined: a
#' position still open is closed at that close (the close slipped against
#' the trader, with its fees; `ReasonLabel` "liquidation", code 14), nothing
#' is entered afterwards, and the equity stays where it closed, so the
#' return of every later bar is 0. The returns remain the equity's own
#' changes: `prod(1 + returns) - 1` is the total return in every case. The
#' result gives the bar in `ruined`.
#'
#' With no costs, `entry = "close"`, `size = 1` of the equity and long trades
#' of position 1, the equity curve compounds the price returns of the bars
#' held, each exit bar at the trade's own exit price, and an all-in account
#' ends at `capital * prod(1 + trades$Return)`. With costs it does not: part
#' of the equity pays the fees, and `Return` is over the money paid for the
#' units only.
#'
#' @section Financing, margin and sessions:
#' Rates are annual and accrue bar by bar over the time elapsed since the
#' bar before, counted in days over 365 (actual/365), so that the bar after a
#' weekend pays three days. Each bar pays for what the account held after
#' the last fill of the bar before: `borrow_rate` on the value of a short
#' position at that close, and `cash_rate` on negative cash (the money
#' borrowed for a leveraged long) and, with `cash_interest = TRUE`, earned on
#' positive cash (the proceeds of a short included). The cost is taken from
#' the cash before the fills of the bar, so that an entry is sized from the
#' equity after it. A rate of 0 adds nothing at all. Rates need bar times:
#' a rate above 0 on bars without times (or times that are not dates or
#' date-times) is an error. With a rate above 0 the trade table gains the
#' column `Financing`, what each trade paid while it was open (negative when
#' it earned interest), which is part of its `PnL` and `Return`; the result
#' gains `financing`, all that the account paid, the interest earned while
#' flat included, and [backtest_stats()] the figure `financing`. After a
#' ruin nothing accrues.
#'
#' With `maintenance_margin` above 0, a position whose equity at a bar's
#' close (the entry bar's included) is above 0 but below `maintenance_margin`
#' times the gross value of the position at that close is closed at that
#' close, as a liquidation is (`ReasonLabel` "margin call", code 15). The
#' rest of its signal is not traded; the account goes on with what is left
#' and enters the next signal. An equity of 0 or less is a ruin, as above.
#'
#' `session` is a pair of times of day, `c(start, end)` as `"HH:MM"` or
#' `"HH:MM:SS"`, on the clock of `session_tz` (by default the zone of the
#' bar times). A bar is inside the session when its time stamp's time of day
#' lies from the start to the end, both included; a session whose end is
#' before its start runs over midnight. Entries fill only on bars inside
#' the session: a signal whose entry fill (its close, or the next bar's open
#' with `"next_open"`) falls outside is entered on the first bar from which
#' it does, while the indicator still holds the position, else not at all
#' (it counts in `skipped`). Exits of positions already open fill where
#' they fall, so that a stop is never skipped. With `flat_at_close = TRUE`
#' a position still open at the close of the last bar of its session (the
#' last bar inside it before a bar outside it or of the next session) is
#' closed at that close, whatever `entry` says (`ReasonLabel` "session
#' close", code 16), and an entry at the close of that bar is not made: so
#' nothing is held from one session to the next. The rest of the signal is
#' not traded again in the next session. A session needs intraday bars:
#' given with daily bars (or bars without clock times) it is an error.
#'
#' Entry orders in a session are placed at the signal bar's close, as
#' without one, and rest over the bars outside the session: only bars
#' inside it fill them, and `entry_expiry` counts only those (an order of
#' `entry_expiry = 3` signalled before the open works on the session's
#' first three bars). With `flat_at_close = TRUE` they are day orders: an
#' order still unfilled at the last bar of its session (the session of the
#' first bar it works on) is cancelled there and counted in `cancelled`, and
#' no order is placed at the close of a session's last bar (the first bar
#' of the signal after it places it instead). A fill on a session's last
#' bar is closed at that bar's close. A re-entry is signalled as without a
#' session, `cooldown` bars after its exit bar, and then entered by the
#' same session rules as a first entry.
#' [backtest_portfolio()] plays them by the same rules on its account.
#'
#' @section Bars that cannot have happened:
#' The bars must have strictly increasing times, and by default every bar
#' is checked: a missing or infinite price, a high below the low, an open
#' or close outside the low-to-high range, or (in relative mode) a price of
#' 0 or less is an error naming the first such bar. Repair such bars first
#' (for example with [locf()] or `na.omit()`), or pass `check_bars = FALSE`
#' to play them as they are, by the rules of [simulate_trades()].
#'
#' @param ohlc Bar prices: a numeric matrix, a data frame or an xts/zoo
#'   object with open, high, low and close columns, found by name (`Open`
#'   or `SPY.Close` or `o`, in any case; an adjusted close, a date or a
#'   volume is never read as a price). Bars without any price names are
#'   read from their first four columns. The index of an xts/zoo object, or
#'   a column of class `Date` or `POSIXct` of a data frame, gives the bars
#'   their times, which must increase strictly. So does a time column held
#'   as text (named `Date`, `Time`, `Timestamp` and the like, as
#'   [read.csv()][utils::read.csv()] leaves it) or character row names that
#'   hold dates: ISO 8601 dates and date-times (`2014-01-02`,
#'   `2014-01-02 09:30:00`), with an offset such as `+01:00` honoured and
#'   in UTC without one, as [read_bars()] reads them; any other value there
#'   is an error that names it.
#' @param indicator The position to hold on each bar, one value per bar of
#'   `ohlc`: 1 long, -1 short, 0 flat; other values scale the trade's
#'   amount (0.5 is half, 2 twice), for example from [build_indicator()]. A
#'   plain vector (taken in the order of the bars) or a one-column series,
#'   which must then be on the bars' times; no `NA`.
#' @param stop_loss Distance of the fixed stop from the entry price, as a
#'   fraction (0.05 is 5 %); `NA` for none.
#' @param stop_trailing Distance of the trailing stop from the best price
#'   reached so far, as a fraction; `NA` for none. With `stop_loss`, both
#'   are active.
#' @param profit_target Distance of the target from the entry price, as a
#'   fraction; `NA` for none.
#' @param max_duration Close a trade at the close of this many bars after its
#'   entry fill; 0 for no limit.
#' @param tick_size The price increment: every stop and target level is
#'   rounded to the nearest multiple. 0 means no rounding. A tick so small
#'   that the largest price's levels would be an infinite number of ticks
#'   (`1e-320`) is an error.
#' @param min_long,min_short Hold a long (short) position for at least this
#'   many bars once it is entered, even if the indicator says otherwise.
#' @param max_long,max_short Hold a long (short) position for at most this
#'   many bars; -1 for no limit.
#' @param discard_overridden When a minimum holding time overrides the start
#'   of another signal, drop the rest of that signal instead of entering it
#'   late.
#' @param relative `TRUE` for returns as the relative change of the equity;
#'   `FALSE` for returns as its change in money, summed into an equity
#'   curve of the profit so far, from 0.
#' @param entry `"close"` to fill signals at the close of their bar,
#'   `"next_open"` at the open of the next bar. With an `entry_order` other
#'   than `"market"`, only the exits.
#' @param entry_order `"market"` to fill entries as `entry` says; `"limit"`
#'   or `"stop"` to enter by an order resting `entry_offset` away from the
#'   signal bar's close (see "Entry orders and re-entry").
#' @param entry_offset The distance of an entry order from the signal bar's
#'   close, as a fraction (0.01 is 1 %); at least 0 and below 1.
#' @param entry_expiry The number of bars an entry order works, from the bar
#'   after its signal; at least 1.
#' @param reenter `TRUE` to follow a trade that a stop, target or time limit
#'   closed by a new one on the same side while the indicator holds.
#' @param cooldown Bars from such an exit to the close that signals the new
#'   trade; 0 for the exit bar's own close.
#' @param scaling `"none"` to make every change of the indicator's value a
#'   new trade; `"adjust"` to take the value as the target position, buying
#'   and selling the difference (see "Scaling into and out of a position").
#' @param commission The fee of a fill as a fraction of its value (0.0005 is
#'   5 basis points).
#' @param commission_fixed A fee in money for every fill.
#' @param slippage How far each fill's price moves against the trader, as a
#'   fraction of the price; below 1.
#' @param capital The starting equity, above 0; the equity curve starts
#'   there.
#' @param size The amount of each trade (times the absolute indicator
#'   value), in the unit `size_type` says.
#' @param size_type `"equity"` (a fraction of the equity at the fill),
#'   `"value"` (money) or `"units"`.
#' @param whole_units `TRUE` to trade whole units only, rounding down.
#' @param borrow_rate The annual rate paid on the value of short positions
#'   (0.03 is 3 % a year); see "Financing, margin and sessions".
#' @param cash_rate The annual rate paid on negative cash and, with
#'   `cash_interest`, earned on positive cash.
#' @param cash_interest `TRUE` to earn `cash_rate` on positive cash.
#' @param maintenance_margin The equity a position must keep at each close,
#'   as a fraction of its gross value; 0 for no margin calls.
#' @param session `NULL` for no session, or the start and end of the
#'   trading session as two times of day, such as `c("09:30", "16:00")`.
#' @param session_tz The time zone of `session`, such as
#'   `"America/New_York"`; `NULL` for the zone of the bar times.
#' @param flat_at_close `TRUE` to close every position at the close of the
#'   last bar of its session; needs `session`.
#' @param check_bars `TRUE` to refuse bars that cannot have happened (see
#'   above); `FALSE` to play them as they are.
#' @param periods_per_year Bars per year, for the annualised statistics;
#'   `NULL` to read it from the bar times (see `periods_per_year` below).
#' @param benchmark What the strategy is compared with: `"buy_and_hold"`
#'   (the default) for holding the instrument itself, bought at the close of
#'   the first bar; a series of prices, one per bar (a plain vector in the
#'   order of the bars, or a series on their times); bar data on the same
#'   times, of which the close is held; or `NULL` for none. See
#'   [benchmark_stats()].
#'
#' @return An object of class `vostrel_backtest`, a list with
#'   \describe{
#'   \item{`trades`}{a data frame, one row per trade: `Entry`, `Exit` (the
#'     bars of the entry and exit fills), `EntryTime`, `ExitTime` (when the
#'     bars have times), `Position` (the indicator value at the signal),
#'     `StopLoss`, `StopTrailing`, `ProfitTarget`, `EntryPrice` and
#'     `ExitPrice` (the reference prices before slippage), `Gain` (the
#'     relative gain between them, positive for a profit on either side),
#'     `MinPrice`, `MaxPrice`, `MAE`, `MFE` (worst and best excursion),
#'     `Reason` (exit-reason code), `ReasonLabel` (its text; code 0 reads
#'     "signal", "end of data" or "holding limit", see
#'     [exit_reason_label()]), `Bars` (bars held), and
#'     the account's view: `EntryFill` and `ExitFill` (the prices obtained,
#'     slippage included), `Units` (negative for a short), `Fees`, `PnL`
#'     (money, net of fees) and `Return` (`PnL` over the entry value); with
#'     a rate above 0, last, `Financing` (see "Financing, margin and
#'     sessions"), of which `PnL` is net too.}
#'   \item{`returns`}{the return of each bar (see below the list for
#'     the class of `returns`, `equity` and `drawdown`).}
#'   \item{`equity`}{the equity in money on each bar in relative mode
#'     (starting from `capital`); the profit so far in absolute mode.}
#'   \item{`drawdown`}{the distance of the equity below its running
#'     maximum (the starting capital included) on each bar: a fraction (0 or
#'     negative) in relative mode, money in absolute mode.}
#'   \item{`index`}{the times of the bars, or `NULL`.}
#'   \item{`relative`}{the `relative` argument.}
#'   \item{`periods_per_year`}{bars per year: the argument, or as read from
#'     the spacing of the times: 252 for daily bars (365 when the bars
#'     cover every day of the week), 52 weekly, 12 monthly, the bars of a
#'     trading day times 252 (or 365) for intraday bars; `NULL` without
#'     times.}
#'   \item{`n`}{the number of bars.}
#'   \item{`call`}{the call.}
#'   \item{`capital`, `entry`}{the arguments.}
#'   \item{`fees`}{the fees paid in all.}
#'   \item{`skipped`}{the number of trades of the indicator not entered
#'     (no units to trade or units that are not finite, or the account
#'     ruined).}
#'   \item{`cancelled`}{the number of entry orders that expired or outlived
#'     their signal unfilled (0 for market entries).}
#'   \item{`close`}{the close of each bar, as a plain vector.}
#'   \item{`benchmark`}{`NULL` with `benchmark = NULL`, else a list of
#'     `label` ("buy and hold" for the default), `returns` (the benchmark's
#'     simple return on each bar, 0 on the first), `equity` on the scale of
#'     the strategy's (relative mode: `capital * cumprod(1 + returns)`;
#'     absolute mode: the profit of an account of `capital` fully invested,
#'     `capital * (cumprod(1 + returns) - 1)`) and its `drawdown`.}
#'   \item{`ruined`}{the first bar at whose close the equity was 0 or
#'     less (the bar of the liquidation), or `NA`.}
#'   \item{`financing`}{with a rate above 0 only: the financing the
#'     account paid in all (below 0 when it earned more interest than it
#'     paid).}
#'   \item{`fills`}{with `scaling = "adjust"` only: a data frame, one row per
#'     fill in the order they were made: `Trade` (the row of `trades`, the
#'     position it belongs to), `Bar`, `Time` (when the bars have times),
#'     `Side` ("buy" or "sell"), `Units` (traded, above 0), `Price` (the
#'     fill, slippage included), `Fees` and `Reason`: "entry", "add",
#'     "reduce", or for the fill that closes the position its
#'     `ReasonLabel`.}
#'   }
#'   When `ohlc` is an xts or zoo object, `returns`, `equity` and `drawdown`
#'   are one-column xts or zoo series on its times (named `returns`,
#'   `equity` and `drawdown`), as are those of `benchmark`; otherwise plain
#'   vectors. [as.data.frame()][backtest-methods] with `what = "bars"` gives
#'   them in one table, and `xts::as.xts()` and `zoo::as.zoo()` turn the
#'   backtest into a series of them.
#' @seealso [backtest_stats()] and [summary()][backtest-methods]
#'   for the statistics, [plot()][plot.vostrel_backtest()] for the equity
#'   curve and the excursions.
#' @export
#' @examples
#' # Long when the Laguerre RSI of the close crosses up through 0.2, out when
#' # it crosses down through 0.8, with a 5 % trailing stop and a 10 % target.
#' rsi <- laguerre_rsi(aapl$Close, gamma = 0.5)
#' up <- c(FALSE, rsi[-1] > 0.2 & rsi[-length(rsi)] <= 0.2)
#' down <- c(FALSE, rsi[-1] < 0.8 & rsi[-length(rsi)] >= 0.8)
#' ind <- build_indicator(enter_long = up, exit_long = down)
#' bt <- backtest(aapl, ind, stop_trailing = 0.05, profit_target = 0.10,
#'                tick_size = 0.01)
#' bt
#' head(as.data.frame(bt))
#'
#' # The same signals filled at the next open, with 5 basis points of
#' # commission and 2 of slippage a fill, on an account of 100,000.
#' costly <- backtest(aapl, ind, stop_trailing = 0.05, profit_target = 0.10,
#'                    tick_size = 0.01, entry = "next_open", commission = 5e-4,
#'                    slippage = 2e-4, capital = 1e5)
#' costly
#' costly$trades[1:3, c("EntryTime", "EntryFill", "ExitFill", "Units", "Fees", "PnL")]
#' backtest_stats(bt)
backtest <- function(ohlc, indicator, stop_loss = NA, stop_trailing = NA,
                     profit_target = NA, max_duration = 0L, tick_size = 0,
                     min_long = 0, max_long = -1, min_short = 0, max_short = -1,
                     discard_overridden = FALSE, relative = TRUE,
                     entry = c("close", "next_open"),
                     entry_order = c("market", "limit", "stop"), entry_offset = 0,
                     entry_expiry = 1L, reenter = FALSE, cooldown = 0L,
                     scaling = c("none", "adjust"),
                     commission = 0, commission_fixed = 0,
                     slippage = 0, capital = 1, size = 1,
                     size_type = c("equity", "value", "units"), whole_units = FALSE,
                     borrow_rate = 0, cash_rate = 0, cash_interest = FALSE,
                     maintenance_margin = 0, session = NULL, session_tz = NULL,
                     flat_at_close = FALSE,
                     check_bars = TRUE, periods_per_year = NULL,
                     benchmark = "buy_and_hold") {
  matched <- match.call()
  call <- current_call()
  bars <- check_some_bars(ohlc_bars(ohlc, "ohlc", call), "ohlc", call)
  # The range of the indicator and the bars are checked in the native run,
  # after the other arguments. An error in an argument checked before it
  # still yields to the indicator's own, and one checked after the bars to
  # theirs, as when they were checked in their turn.
  ind <- backtest_indicator_values(indicator, bars$n, call)
  checked <- FALSE
  withCallingHandlers({
    check_indicator_times(indicator, bars$index, call = call)
    settings <- backtest_settings(list(
      stop_loss = stop_loss, stop_trailing = stop_trailing, profit_target = profit_target,
      max_duration = max_duration, tick_size = tick_size, min_long = min_long,
      max_long = max_long, min_short = min_short, max_short = max_short,
      discard_overridden = discard_overridden, relative = relative, entry = entry,
      entry_order = entry_order, entry_offset = entry_offset, entry_expiry = entry_expiry,
      reenter = reenter, cooldown = cooldown, scaling = scaling,
      commission = commission, commission_fixed = commission_fixed, slippage = slippage,
      capital = capital, size = size, size_type = size_type, whole_units = whole_units,
      borrow_rate = borrow_rate, cash_rate = cash_rate, cash_interest = cash_interest,
      maintenance_margin = maintenance_margin, session = session, session_tz = session_tz,
      flat_at_close = flat_at_close
    ), call, given = names(matched))
    checked <- check_flag(check_bars, "check_bars", call = call)
    periods <- backtest_periods(periods_per_year, bars$index, call)
    # Buy and hold of the bars' own close comes from the native run over the
    # bars, with the close; other benchmarks are checked before it runs.
    buy_and_hold <- identical(benchmark, "buy_and_hold")
    if (!buy_and_hold) {
      bench <- backtest_benchmark(benchmark, bars, benchmark_label(substitute(benchmark)),
                                  settings$relative, settings$capital, call)
    }
  }, error = function(e) {
    check_indicator_range(ind, call)
    if (checked) check_bar_prices(bars, settings$relative, call = call)
  })
  bt <- backtest_run(bars, ind, settings, periods, matched, call, buy_and_hold = buy_and_hold,
                     check_bars = checked)
  if (!buy_and_hold) {
    bt$close <- ohlc_close(bars)
    bt["benchmark"] <- list(bench)
  }
  backtest_as_series(bt, ohlc)
}

# The name of a user's benchmark in print() and summary(): the expression
# passed, when it is short, else "benchmark".
benchmark_label <- function(expr) {
  text <- paste(deparse(expr, width.cutoff = 60L), collapse = " ")
  if (nchar(text) <= 30L) text else "benchmark"
}

# The level arguments of backtest(): those that only change how the trades
# are played out and valued, and those that change the trades themselves.
backtest_sim_args <- c("stop_loss", "stop_trailing", "profit_target", "max_duration",
                       "tick_size", "relative", "entry",
                       "entry_order", "entry_offset", "entry_expiry", "reenter", "cooldown",
                       "commission", "commission_fixed",
                       "slippage", "capital", "size", "size_type", "whole_units",
                       "borrow_rate", "cash_rate", "cash_interest", "maintenance_margin")
backtest_cap_args <- c("min_long", "max_long", "min_short", "max_short", "discard_overridden")
# The session arguments change which bars trade; the native batch takes no
# session.
backtest_session_args <- c("session", "session_tz", "flat_at_close")
# Scaling books a position fill by fill; the native batch books whole trades.
backtest_scaling_args <- "scaling"
backtest_level_args <- c(backtest_sim_args, backtest_session_args, backtest_cap_args,
                         backtest_scaling_args)

# The defaults of backtest()'s level arguments, read from backtest() itself
# so that they are written in one place.
backtest_level_defaults <- function() {
  lapply(formals(backtest)[backtest_level_args], eval, envir = baseenv())
}

# The scalar settings of a backtest, checked, in a named list with one
# element per argument of backtest() after `indicator`. The per-trade levels
# get a cheap check here; their length can only be checked once the number
# of trades is known. With `given` (the names of the arguments the caller
# gave), only those are checked and the others are the checked defaults:
# the defaults pass every check, so the errors and their order are those of
# checking all, at a fraction of the cost on a small backtest.
backtest_settings <- function(settings, call, given = NULL) {
  if (!is.null(given)) {
    fast <- backtest_settings_fast(settings)
    if (!is.null(fast)) return(execution_setting_rules(fast, call))
  }
  checks <- c(backtest_setting_checks, execution_setting_checks)
  into <- settings
  if (!is.null(given)) {
    # The given names in the order of the checks, which is the order of
    # precedence of their errors.
    order <- names(checks)
    given <- order[match(order, given, 0L) > 0L]
    into <- backtest_checked_defaults(settings)
  }
  execution_setting_rules(check_settings(settings, checks, given, call, into), call)
}

# The checks of backtest_settings() before the execution settings, in their
# order (see check_settings()).
backtest_setting_checks <- list(
  tick_size = function(x, arg, call) check_number(x, arg, lower = 0, call = call),
  min_long = function(x, arg, call) check_whole(x, arg, lower = 0, call = call),
  min_short = function(x, arg, call) check_whole(x, arg, lower = 0, call = call),
  max_long = function(x, arg, call) check_whole(x, arg, lower = -1, call = call),
  max_short = function(x, arg, call) check_whole(x, arg, lower = -1, call = call),
  discard_overridden = function(x, arg, call) check_flag(x, arg, call = call),
  relative = function(x, arg, call) check_flag(x, arg, call = call),
  stop_loss = function(x, arg, call) backtest_level_type(x, arg, call),
  stop_trailing = function(x, arg, call) backtest_level_type(x, arg, call),
  profit_target = function(x, arg, call) backtest_level_type(x, arg, call),
  max_duration = function(x, arg, call) backtest_level_type(x, arg, call)
)

# The checked defaults of the settings `settings` (a list in the order of
# backtest()'s arguments), checked once, on the first call.
backtest_checked_defaults <- function(settings) {
  base <- backtest_defaults_cache$settings
  if (is.null(base) || !identical(names(base), names(settings))) {
    base <- lapply(formals(backtest)[names(settings)], eval, envir = baseenv())
    base <- backtest_settings(base, NULL)
    backtest_defaults_cache$settings <- base
  }
  base
}
backtest_defaults_cache <- new.env(parent = emptyenv())

# The common case of backtest_settings() in one native pass: `settings` (a
# list in the order of backtest()'s arguments) checked at once when every
# value is of the plain kind its check passes (one number without
# attributes in range, TRUE or FALSE, one of the choices or all of them, a
# level of plain numbers, a setting with a check of its own left at its
# default), with the values the checks give; else NULL, and the checks
# themselves run, with their errors.
backtest_settings_fast <- function(settings) {
  bounds <- backtest_defaults_cache$fast
  if (is.null(bounds) || !identical(bounds$names, names(settings))) {
    bounds <- backtest_fast_bounds(settings)
    backtest_defaults_cache$fast <- bounds
  }
  .Call("vostrel_settingsFastInterface", settings, bounds, PACKAGE = "vostrel")
}

# The kinds of check the native test takes, by the helper a check calls.
backtest_fast_kinds <- c(check_amount = 1L, check_number = 2L, check_whole = 3L,
                         check_flag = 4L, check_choice = 5L, backtest_level_type = 6L)

# What the native test needs of each setting of `settings`, read from its
# check in backtest_setting_checks or execution_setting_checks: the kind of
# the helper the check calls and the bounds or choices it passes to it (a
# check of another shape takes only its default), the default and the
# checked default. So the bounds are written only in the checks.
backtest_fast_bounds <- function(settings) {
  checks <- c(backtest_setting_checks, execution_setting_checks)[names(settings)]
  bounds <- lapply(checks, function(check) {
    out <- list(kind = 0L, lower = -Inf, upper = Inf, strict = FALSE, choices = NULL)
    b <- body(check)
    fn <- if (is.call(b) && is.name(b[[1L]])) as.character(b[[1L]]) else ""
    if (!fn %in% names(backtest_fast_kinds)) return(out)
    helper <- get(fn, envir = environment(check))
    args <- as.list(match.call(helper, b))[-1L]
    if (!identical(args$x, quote(x)) || !identical(args$arg, quote(arg))) return(out)
    # An argument of the helper, as the check passes it or by its default.
    param <- function(name) {
      eval(if (is.null(args[[name]])) formals(helper)[[name]] else args[[name]],
           environment(check))
    }
    kind <- backtest_fast_kinds[[fn]]
    if (kind %in% 1:3) out$lower <- as.double(param("lower"))
    if (kind == 1L) {
      out$upper <- as.double(param("below"))
      out$strict <- isTRUE(param("strict"))
    }
    if (kind == 2L) {
      out$upper <- as.double(param("upper"))
      # NA let through is left to the check.
      if (!isFALSE(param("na_ok"))) return(out)
    }
    if (kind == 5L) out$choices <- param("choices")
    out$kind <- kind
    out
  })
  field <- function(name) lapply(bounds, `[[`, name)
  list(names = names(settings), kind = unlist(field("kind")), lower = unlist(field("lower")),
       upper = unlist(field("upper")), strict = unlist(field("strict")),
       choices = field("choices"),
       default = lapply(formals(backtest)[names(settings)], eval, envir = baseenv()),
       checked = unname(as.list(backtest_checked_defaults(settings))))
}

# Bars per year: the user's number, or else read from the bar times.
backtest_periods <- function(periods_per_year, index, call = caller_call()) {
  if (is.null(periods_per_year)) return(backtest_periods_per_year(index))
  check_amount(periods_per_year, "periods_per_year", strict = TRUE, call = call)
}

# The trade list of an indicator, after the holding-time limits of `settings`
# (none when NULL).
backtest_trade_list <- function(ind, settings) {
  if (!is.null(settings)) ind <- backtest_capped(ind, settings)
  .Call("vostrel_tradesFromIndicatorInterface", ind, PACKAGE = "vostrel")
}

# An indicator after the holding-time limits of `settings`.
backtest_capped <- function(ind, settings) {
  if (!ledger_capped(settings)) return(ind)
  .Call("vostrel_capTradeDurationInterface", ind, settings$min_short, settings$min_long,
        settings$max_short, settings$max_long, settings$discard_overridden, PACKAGE = "vostrel")
}

# The rest of a backtest once its arguments are checked: one native run from
# the indicator to the trades and the account (execution_ledger()), made
# into a backtest by new_backtest(). Sweeps call it for each row they play
# alone. `matched` is the call stored in the result, `call` the one errors
# report. With `buy_and_hold` the result ends with `close` and the
# buy-and-hold `benchmark`, as backtest() gives them. With `check_bars` the
# run checks the bars as check_bar_prices() does.
backtest_run <- function(bars, ind, settings, periods_per_year, matched, call,
                         buy_and_hold = FALSE, check_bars = FALSE) {
  ledger <- execution_ledger(bars, ind, settings, call, buy_and_hold, check_bars)
  trades <- backtest_trade_times(ledger$trades, bars$index)
  bt <- new_backtest(trades, ledger$returns, bars$index, settings$relative, periods_per_year,
                     matched, capital = settings$capital, equity = ledger$equity,
                     drawdown = ledger$drawdown, tick_size = settings$tick_size,
                     # .subset2(): `$` on the data frame would look for a method.
                     fees = sum(.subset2(trades, "Fees")),
                     skipped = ledger$skipped, ruined = ledger$ruined, entry = settings$entry,
                     cancelled = ledger$cancelled)
  more <- list()
  if (ledger_financed(settings)) more$financing <- ledger$financing
  if (!is.null(ledger$fills)) more$fills <- backtest_fill_table(ledger$fills, trades, bars$index)
  if (buy_and_hold) {
    more$close <- ledger$close
    more$benchmark <- c(list(label = "buy and hold"), ledger$benchmark)
  }
  # Added to the list before it is classed again: `$<-` on the classed
  # backtest would look for a method of its class on every element.
  if (length(more)) {
    cls <- oldClass(bt)
    bt <- c(unclass(bt), more)
    oldClass(bt) <- cls
  }
  bt
}

# The indicator as a plain double vector of `n` finite values.
backtest_indicator <- function(indicator, n, call = caller_call()) {
  check_indicator_range(backtest_indicator_values(indicator, n, call), call)
}

# The indicator as a plain double vector of `n` values.
backtest_indicator_values <- function(indicator, n, call = caller_call()) {
  # A plain double vector is its own values, without the series checks.
  v <- if (is.double(indicator) && is.null(attributes(indicator))) indicator else
    as.double(series_values(indicator, "indicator", call))
  if (length(v) != n) {
    abort_argument("indicator", sprintf("one position per bar of `ohlc` (%d)", n),
                   describe(indicator), call)
  }
  v
}

# The positions `v`, all finite and within R's integers in magnitude.
check_indicator_range <- function(v, call = caller_call()) {
  # min() and max() read the vector once each without allocating (range()
  # would copy it) and are NA or infinite exactly when some value is.
  if (length(v)) {
    lo <- min(v)
    hi <- max(v)
    if (!is.finite(lo) || !is.finite(hi) || max(-lo, hi) > integer_max) {
      bad <- which(!is.finite(v) | abs(v) > integer_max)[1L]
      abort_argument("indicator",
                     sprintf("finite positions without NA (`indicator[%d]` is %s)",
                             bad, format(v[bad])), call = call)
    }
  }
  v
}

backtest_level_type <- function(x, arg, call) {
  if (!is_plain_number(x) || length(x) == 0L) {
    abort_argument(arg, "one number, one per trade or one per bar", describe(x), call)
  }
  x
}

# One value per trade from one value, one per trade or one per bar (taken at
# each trade's entry bar).
backtest_levels <- function(x, arg, m, n, entries, call, whole = FALSE) {
  by_bar <- length(x) == n && n != m && length(x) != 1L
  if (!by_bar && !(length(x) == 1L || length(x) == m)) {
    abort_argument(arg, sprintf("one number, one per trade (%d) or one per bar (%d)", m, n),
                   describe(x), call)
  }
  v <- check_per_item(x, arg, length(x), what = if (by_bar) "bar" else "trade",
                      lower = 0, na_ok = !whole, whole = whole, call = call)
  # NaN switches a level off, as NA does (and as in simulate_trades()); passed
  # on, a NaN trailing stop would also switch the fixed stop off.
  if (!whole && anyNA(v)) v[is.nan(v)] <- NA_real_
  if (by_bar) v[entries] else if (length(v) == 1L) rep(v, m) else v
}

# The columns of a backtest's trade table, in order: where the trade
# entered and left, what it was told, how the simulation played it (at
# reference prices), then what the account paid and earned.
backtest_trade_columns <- c(
  "Entry", "Exit", "Position", "StopLoss", "StopTrailing", "ProfitTarget", "EntryPrice",
  "ExitPrice", "Gain", "MinPrice", "MaxPrice", "MAE", "MFE", "Reason", "ReasonLabel", "Bars",
  "EntryFill", "ExitFill", "Units", "Fees", "PnL", "Return"
)

# The trades of a ledger (the portfolio's shared one) with readable exit
# reasons and the number of bars held, in the columns of
# backtest_trade_columns, with their times when `index` is given.
# Built as a list and classed at the end: the data frame methods of `$<-`
# and `[` are most of the cost of a small backtest.
backtest_trade_table <- function(trades, index) {
  trades <- unclass(trades)
  trades$ReasonLabel <- exit_reason_text(trades$Reason)
  trades$Bars <- trades$Exit - trades$Entry
  trades <- trades[backtest_trade_columns]
  attr(trades, "row.names") <- c(NA_integer_, -length(trades$Entry))
  class(trades) <- "data.frame"
  backtest_trade_times(trades, index)
}

# The trade table `trades` (in the columns of backtest_trade_columns) with
# the times of its entry and exit bars after them when `index` is given.
backtest_trade_times <- function(trades, index) {
  if (is.null(index)) return(trades)
  cols <- unclass(trades)
  cols <- c(cols[1:2], list(EntryTime = index[cols$Entry], ExitTime = index[cols$Exit]),
            cols[-(1:2)])
  attr(cols, "row.names") <- c(NA_integer_, -length(cols$Entry))
  class(cols) <- "data.frame"
  cols
}

# The fills of scaled positions (the native run's columns `fills`) as a
# data frame, one row per fill: the row of `trades` it belongs to, its bar
# (and time when `index` is given), side, units, fill price, fees and
# reason, the close's reason being the label of the position's exit.
backtest_fill_table <- function(fills, trades, index) {
  kind <- fills$kind
  reason <- c("entry", "add", "reduce", NA_character_)[kind]
  close <- kind == 4L
  reason[close] <- trades$ReasonLabel[fills$trade[close]]
  cols <- list(Trade = fills$trade, Bar = fills$bar)
  if (!is.null(index)) cols$Time <- index[fills$bar]
  cols <- c(cols, list(Side = c("sell", "buy")[(fills$side + 3L) %/% 2L], Units = fills$units,
                       Price = fills$price, Fees = fills$fees, Reason = reason))
  attr(cols, "row.names") <- c(NA_integer_, -length(kind))
  class(cols) <- "data.frame"
  cols
}

# Bars per year from the spacing of the bar times; NULL when the bars have
# no times or times of a kind that says nothing about the calendar. Only the
# first bars are read: their spacing tells the frequency as well as all of
# them would, at a fixed cost. Markets that trade on every day of the week
# (crypto currencies) have 365 trading days a year, not 252: they are told
# apart by their bars on Saturdays and Sundays.
backtest_periods_per_year <- function(index, sample = 10001L) {
  if (is.null(index) || length(index) < 2L) return(NULL)
  if (inherits(index, "yearmon")) return(12)
  if (inherits(index, "yearqtr")) return(4)
  head <- index[seq_len(min(length(index), sample))]
  secs <- bar_time_seconds(head)
  if (is.null(secs)) return(NULL)
  step <- stats::median(diff(secs))
  if (!is.finite(step) || step <= 0) return(NULL)
  days <- step / 86400
  day <- floor(secs / 86400)
  trading_days <- if (periods_every_day(day)) 365 else 252
  if (days >= 0.9) {
    if (days < 5) return(trading_days / round(days))
    if (days < 10) return(52)
    if (days < 45) return(12)
    if (days < 120) return(4)
    if (days < 400) return(1)
    return(365.25 / days)
  }
  # Intraday: bars per trading day times trading days per year. The bars of
  # a day are counted on the days between the first and the last of the
  # sample (those two may be partial); with fewer days, a US equity session
  # of six and a half hours is assumed.
  counts <- rle(day)$lengths
  per_day <- if (length(counts) >= 3L) {
    stats::median(counts[-c(1L, length(counts))])
  } else {
    6.5 * 3600 / step
  }
  trading_days * per_day
}

# Whether bars fall on weekends as often as on other days: at least half the
# share a seven-day week would give them (2 of 7). A stray weekend bar in
# an exchange's calendar does not make it a seven-day market.
periods_every_day <- function(day) {
  # Day 0 of the epoch, 1970-01-01, was a Thursday: weekday 4 with Sunday 0.
  weekday <- (day + 4) %% 7
  mean(weekday == 0 | weekday == 6) >= 1 / 7
}
