#' Backtest one strategy over many instruments with shared capital
#'
#' Runs the position series of a universe of instruments (futures, stocks,
#' currency pairs) through one account, the way [backtest()] runs one: each
#' instrument's trades come from its indicator and are played through its
#' own bars against the same stops, targets and costs, and every fill is
#' booked in one cash account. The result is the portfolio: its equity,
#' drawdown and cash, the value held in each instrument, and every trade.
#'
#' @section Time:
#' Instruments may trade on different calendars. The portfolio runs on the
#' union of their bar times, and an instrument has no bar on a time missing
#' from its data: on such a time it can neither be traded nor stopped out,
#' and it is valued at its last close. Each instrument's bars must have
#' strictly increasing times, as in [backtest()]; bars without times must
#' all have the same number of bars, which are then taken to be at the same
#' times.
#'
#' @section Shared capital:
#' One cash account starts with `capital`. Each time of the union is booked
#' in the order of its bars' price path (open, then the rest of the bar, then
#' the close), instrument by instrument in the order of `bars` at each step:
#' \enumerate{
#'   \item what fills at the open: with `entry = "next_open"`, the exits
#'     the previous close decided (signal exits) and the stops and targets
#'     that the open gaps through;
#'   \item the entries at the open, paid from the cash after those fills.
#'     An entry sized by `"equity"` takes its fraction of the portfolio's
#'     equity at the opens: the cash plus every open position at the open of
#'     its bar (its last close when it has none on the time);
#'   \item the stops and targets touched inside the bars, including those
#'     of the trades just entered (a level that the entry bar's own open is
#'     past fills at that open); the cash they free comes too late for the
#'     entries at the same open;
#'   \item what happens at the close: time limits, the last bar of an
#'     instrument's data and, with `entry = "close"`, first every exit of the
#'     time and then the entries at the close, sized on the equity with every
#'     position at its close;
#'   \item the equity of the time: the cash plus each position at its last
#'     close. When it is 0 or less the account is ruined: every position it
#'     holds is closed at that close (slipped against the trader and charged
#'     its fees, exit code 14, a liquidation), and it enters nothing
#'     afterwards. Its equity stays where the liquidation left it, so that
#'     the returns after it are 0.
#' }
#' An entry sized by `"equity"` spends at most its fraction of the equity,
#' counting its own fees and those its exit will cost at the entry's fill:
#' `units = (size * weight * equity - 2 * commission_fixed) / (fill * (1 +
#' 2 * commission))` (without costs, the fraction over the fill).
#'
#' An entry may spend only the cash that is free: the cash, less what the
#' open positions keep back, which is the fees their exits will cost at
#' their entries' fills and, for a short, twice its proceeds (a short ties
#' up the cash a long of its value would). Free cash below 1e-9 of the
#' equity is a rounding residue and counts as none. An entry whose value,
#' fees and exit fees need more than is free is cut to what the free cash
#' pays for with `cash_limit = "cut"`, `(free - 2 * commission_fixed) /
#' (fill * (1 + 2 * commission))` units, and skipped with `"skip"` (or when
#' nothing is free); `"borrow"` lets the cash go below 0, which is how to
#' ask for leverage (sizes above 1 of the equity in all, as in
#' [backtest()]). A spend above the free cash by at most 8 *
#' `.Machine$double.eps` of it (about 1.8e-15) fits, so that an entry of all the cash is not cut by the rounding of
#' its size. With `"cut"` or `"skip"` the cash never goes below 0
#' through an entry or its exit's fees by more than that rounding; only
#' losses on shorts can take it there. An entry whose units are not finite (a fill price of 0) is not
#' entered. The result counts the entries cut (`cut`) and those not entered
#' (`skipped`, including those the cash could not pay for).
#'
#' With `cash_sharing = FALSE` each instrument has an account of its own
#' with `capital / k` of the k instruments, and the portfolio is the sum of
#' k independent backtests: its equity is, time by time, the sum of the
#' equities of [backtest()] on each instrument with `capital / k` (valued
#' at the last close on times an instrument has no bar), when those do not
#' need to borrow (see `cash_limit`). Each account is ruined on its own;
#' the portfolio's `ruined` is the first time the equity of all of them
#' together was 0 or less.
#'
#' A portfolio of one instrument is [backtest()] on that instrument (the
#' same trades, equity and statistics) with `cash_limit = "borrow"`, and with
#' `"cut"` or `"skip"` when the entries need no more than the cash.
#'
#' @section Entry orders, re-entry, financing, margin and sessions:
#' These play as in [backtest()] (see its section "Entry orders and
#' re-entry" and "Financing, margin and sessions"), on the account. The
#' order arguments (`entry_order`, `entry_offset`, `entry_expiry`,
#' `reenter`, `cooldown`) and `borrow_rate` may differ by instrument; the
#' cash rate, the margin and the session are the account's, one value each.
#' With any of them set, each time is booked in these steps:
#' \enumerate{
#'   \item the financing of the time, for what the account held after the
#'     time before: the borrow fee of each short on its value at its last
#'     close, and the interest on the (shared) cash, over the days since the
#'     time before, counted actual/365;
#'   \item what fills at the open, as above (with `entry = "close"`, every
#'     exit of the time);
#'   \item the entries at the open: market entries with `"next_open"` and
#'     the entry orders that the open is already past, instrument by
#'     instrument;
#'   \item the entry orders that fill inside the bars, paid only from the
#'     cash left after the entries at the open, and sized on the equity with
#'     every other position at its open: the cash that stops and targets
#'     free inside the same bars cannot be known to come first, so it does
#'     not fund them;
#'   \item the stops and targets inside the bars and the fills at the close,
#'     then the market entries at the close (`entry = "close"`);
#'   \item with `flat_at_close = TRUE`, at the close of the last time of each
#'     session, every position is closed at its close (its last close when
#'     its instrument has no bar then; code 16, "session close");
#'   \item the equity at the close: 0 or less is a ruin, as above; else,
#'     with `maintenance_margin` above 0 and positions open, an equity below
#'     `maintenance_margin` times the gross value of all positions (each at
#'     its last close) closes every position at that close (code 15, "margin
#'     call") and the account goes on with what is left (ruined if their fees
#'     and slippage leave 0 or less). The instruments go on with their next
#'     signals.
#' }
#' The session is one for the universe: a time of the union of the bar
#' times is inside it by its time of day in `session_tz`, and the last time
#' of each session is the last time of the union inside it, so that every
#' instrument is flat after it. Rates need bar times (the union's), and a
#' time on which an account has no bar accrues nothing: the next one pays
#' for the days since. Each trade's `Financing` is its borrow fee and its
#' share of the interest on the cash while it was open, shared among the
#' open positions by their gross values at the last close; the interest of
#' times without a position is the account's only, in `financing`. With
#' `cash_sharing = FALSE` each account has its own cash, interest and
#' margin.
#'
#' Entry orders and re-entries follow the session as in [backtest()], on
#' each instrument's own bars, a bar being inside or outside the session, or
#' its last bar, as its time is: an order is placed at its signal
#' bar's close and rests over the bars outside the session, which neither
#' fill it nor count towards `entry_expiry`; with `flat_at_close = TRUE` it
#' is a day order, cancelled unfilled at the last bar of its session
#' (counted in `cancelled`), and no order is placed at the close of a
#' session's last bar (the next bar of the signal places it). An
#' instrument with no bar on the last time of a session has no last bar
#' in it: its order rests on into the next session, while its position is
#' closed at the session's end all the same. A re-entry is signalled
#' `cooldown` bars after its trade's exit bar and then placed or entered by
#' the same rules as a first entry.
#'
#' The result counts the cancelled entry orders in `cancelled` (and, with an
#' order type other than `"market"`, in a column `cancelled` of
#' `instruments`, after `skipped`). With a rate above 0 the trade table ends
#' with `Financing`, `instruments` gains `financing` (after `fees`) and the
#' result gains `financing` and the statistic `financing`. With every one of
#' these arguments at its default the result is as without them.
#'
#' @section Scaling into and out of positions:
#' With `scaling = "adjust"` each instrument's indicator is its target
#' position, played by the rules of [backtest()] (its section "Scaling into
#' and out of a position"): a position runs over a run of the indicator's
#' sign, each change of its absolute value buys more or sells part, a change
#' of sign is two fills, and the levels and `max_duration` follow the first
#' fill and close the whole position. Scaling books the portfolio time by
#' time, in the steps above:
#' \itemize{
#'   \item a change at the open (`entry = "next_open"`) fills in step 3,
#'     with the entries at the open, instrument by instrument: the position
#'     is played from that open only after its change, so a level the open
#'     is past closes the whole position there, the units just traded
#'     included; a change at the close (`entry = "close"`) fills with the
#'     entries at the close;
#'   \item an addition from `w` to `w2` is sized as an entry of `w2 - w` on
#'     the account's equity at that fill (with shared cash, the cash plus
#'     every position at the prices of that step), paid from the free cash,
#'     and `cash_limit` acts on it as on an entry: `"cut"` buys what the free
#'     cash pays for (counted in `cut`), `"skip"` makes no fill, as a fill of
#'     no units is not made, and the target moves all the same; a reduction
#'     needs no cash;
#'   \item a short keeps back twice the average fill of the units it holds,
#'     and every position the fees its close would cost at that fill;
#'   \item with an entry order (`entry_order = "limit"` or `"stop"`) the
#'     order opens the position from flat only; once it is open its changes
#'     fill at market by the `entry` rule, the first at the close of the bar
#'     the order filled on (`"close"`) or at the open of the bar after it
#'     (`"next_open"`), towards the target then.
#' }
#' The result gains `fills`. `value` holds the units of each position's
#' last fill, `trades` one row per position as in [backtest()]. A portfolio
#' of one instrument books what [backtest()] with `scaling = "adjust"`
#' books (trades, equity, fills) under the same conditions as without
#' scaling.
#'
#' @inheritParams backtest
#' @param bars The bars of the instruments: a named list with one element
#'   per instrument, each in any form [backtest()] takes (a matrix, a data
#'   frame, an xts/zoo object), or a long data frame with a `symbol` column
#'   naming the instrument of each row. The names name the instruments, each
#'   once; their order is the order in which the instruments are booked.
#' @param indicators The position series, one per instrument: a list named
#'   like `bars`, each element as [backtest()] takes its `indicator`; or a
#'   matrix with one column per instrument (named like `bars`) and one row
#'   per time of the union of the bar times; or an xts/zoo object with one
#'   column per instrument, read at each instrument's bar times.
#' @param borrow_rate As in [backtest()]: one rate for all instruments, or
#'   a vector named by instrument with one rate each (a stock that is hard
#'   to borrow costs more).
#' @param cash_rate,cash_interest,maintenance_margin,session,session_tz,flat_at_close
#'   As in [backtest()], for the account: one value each (see "Entry orders,
#'   re-entry, financing, margin and sessions").
#' @param stop_loss,stop_trailing,profit_target,max_duration,tick_size,min_long,max_long,min_short,max_short,discard_overridden,commission,commission_fixed,slippage,size_type,whole_units
#'   As in [backtest()]: one value for all instruments, or a vector named
#'   by instrument with one value for each. The levels may also be a list
#'   named by instrument whose elements take any form [backtest()] accepts
#'   (one value, one per trade, one per bar of the instrument).
#' @param size The amount of each trade, as in [backtest()]. By default
#'   (`NULL`) `1 / k` of the equity for each of the k instruments with
#'   shared cash (an equal share each), all of its own account's equity
#'   without; give it for `size_type = "value"` or `"units"`.
#' @param capital The starting cash of the portfolio, above 0.
#' @param cash_sharing `TRUE` for one cash account for all instruments;
#'   `FALSE` for an account of `capital / k` each.
#' @param entry_order,entry_offset,entry_expiry,reenter,cooldown Entry orders
#'   and re-entry, as in [backtest()]: one value for all instruments, or a
#'   vector named by instrument with one value for each.
#' @param scaling `"none"` or `"adjust"` (the indicator's value is the
#'   target position), as in [backtest()]; see "Scaling into and out of
#'   positions".
#' @param cash_limit What an entry that needs more cash than is free does:
#'   `"cut"` (buy what the cash pays for), `"skip"` or `"borrow"`.
#' @param symbol The column of a long data frame `bars` that names the
#'   instruments.
#' @param check_bars,periods_per_year As in [backtest()], for every
#'   instrument; the bars per year are read from the union of the times.
#'
#' @return An object of class `vostrel_portfolio` (also a
#'   `vostrel_backtest`, so that [backtest_stats()] reads it), a list with
#'   the elements of a [backtest()] result for the portfolio (`trades` with
#'   a `Symbol` column first and `Entry`/`Exit` counting each instrument's
#'   own bars; `returns`, `equity`, `drawdown` and `index` on the union of
#'   the times; `fees`, `skipped`, `ruined`, `capital`, `entry`) and
#'   \describe{
#'   \item{`cash`}{the cash on each time.}
#'   \item{`value`}{a matrix, one row per time and one column per
#'     instrument: the market value of the position held (negative for a
#'     short), at the last close.}
#'   \item{`instruments`}{a data frame, one row per instrument: `symbol`,
#'     `bars`, `trades`, `win_rate`, `avg_gain`, `pnl` (its trades' `PnL`
#'     summed), `fees`, `contribution` (`pnl` over the capital), `exposure`
#'     (the share of its bars with a trade open), `cut`, `skipped` and
#'     `ruined` (the time its account was ruined, or `NA`: with shared cash
#'     the portfolio's, the same for all; as a position on the union of the
#'     times when the bars have none).}
#'   \item{`stats`}{the [backtest_stats()] of the portfolio. Its `exposure`
#'     is the bars held summed over the instruments per time: the average
#'     number of positions open.}
#'   \item{`symbols`, `cut`, `cash_sharing`, `cash_limit`}{the instruments,
#'     the entries (and, with scaling, additions) cut in all, and the
#'     arguments.}
#'   \item{`cancelled`}{the entry orders cancelled in all.}
#'   \item{`financing`}{with a rate above 0 only: the financing the
#'     account paid in all (earned: below 0).}
#'   \item{`fills`}{with `scaling = "adjust"` only: the fills as in
#'     [backtest()], one row per fill in the order they were made (with
#'     `cash_sharing = FALSE` by time, then instrument), with `Symbol`
#'     first; `Trade` is the row of `trades`, `Bar` the instrument's own bar
#'     and `Time` the time.}
#'   }
#' @seealso [print()][portfolio-methods], [plot()][plot.vostrel_portfolio()],
#'   the `gafa` universe to try it on.
#' @export
#' @examples
#' # Long while the close is above its 50-day mean, on four stocks with
#' # different calendars' worth of data, sharing 100,000 of cash.
#' trend <- lapply(gafa, function(b) {
#'   m <- stats::filter(b$Close, rep(1 / 50, 50), sides = 1)
#'   as.numeric(!is.na(m) & b$Close > m)
#' })
#' pf <- backtest_portfolio(gafa, trend, stop_trailing = 0.1, commission = 5e-4,
#'                          capital = 1e5)
#' pf
#' pf$instruments
#' backtest_stats(pf)
#'
#' # The same as four separate accounts of 25,000 each.
#' apart <- backtest_portfolio(gafa, trend, stop_trailing = 0.1, commission = 5e-4,
#'                             capital = 1e5, cash_sharing = FALSE)
#' tail(apart$equity)
backtest_portfolio <- function(bars, indicators, stop_loss = NA, stop_trailing = NA,
                               profit_target = NA, max_duration = 0L, tick_size = 0,
                               min_long = 0, max_long = -1, min_short = 0, max_short = -1,
                               discard_overridden = FALSE, relative = TRUE,
                               entry = c("close", "next_open"),
                               entry_order = c("market", "limit", "stop"), entry_offset = 0,
                               entry_expiry = 1L, reenter = FALSE, cooldown = 0L,
                               scaling = c("none", "adjust"), commission = 0,
                               commission_fixed = 0, slippage = 0, capital = 1, size = NULL,
                               size_type = c("equity", "value", "units"), whole_units = FALSE,
                               borrow_rate = 0, cash_rate = 0, cash_interest = FALSE,
                               maintenance_margin = 0, session = NULL, session_tz = NULL,
                               flat_at_close = FALSE,
                               cash_sharing = TRUE, cash_limit = c("cut", "skip", "borrow"),
                               symbol = "Symbol", check_bars = TRUE, periods_per_year = NULL) {
  matched <- match.call()
  call <- current_call()
  if (!is.character(symbol) || length(symbol) != 1L || is.na(symbol)) {
    abort_argument("symbol", "one column name", describe(symbol), call)
  }
  bar_list <- portfolio_bar_list(bars, symbol, call)
  symbols <- names(bar_list)
  k <- length(symbols)
  check_flag(cash_sharing, "cash_sharing", call = call)
  cash_limit <- check_choice(cash_limit, "cash_limit", portfolio_cash_limits, call)
  check_flag(relative, "relative", call = call)
  check_flag(check_bars, "check_bars", call = call)
  entry <- check_choice(entry, "entry", execution_entries, call)
  # The rules of the account: one value each, checked with each
  # instrument's settings.
  account <- list(cash_rate = cash_rate, cash_interest = cash_interest,
                  maintenance_margin = maintenance_margin, session = session,
                  session_tz = session_tz, flat_at_close = flat_at_close)
  scaling <- check_choice(scaling, "scaling", execution_scalings, call)
  capital <- check_amount(capital, "capital", strict = TRUE, call = call)
  if (identical(size_type, execution_size_types)) size_type <- execution_size_types[[1L]]
  if (identical(entry_order, execution_entry_orders)) entry_order <- execution_entry_orders[[1L]]
  per <- list(
    stop_loss = stop_loss, stop_trailing = stop_trailing, profit_target = profit_target,
    max_duration = max_duration, tick_size = tick_size, min_long = min_long,
    max_long = max_long, min_short = min_short, max_short = max_short,
    discard_overridden = discard_overridden, commission = commission,
    commission_fixed = commission_fixed, slippage = slippage, size_type = size_type,
    whole_units = whole_units, entry_order = entry_order, entry_offset = entry_offset,
    entry_expiry = entry_expiry, reenter = reenter, cooldown = cooldown,
    borrow_rate = borrow_rate
  )
  # Not Map(): mapply() would evaluate the call object it was handed.
  per <- lapply(stats::setNames(nm = names(per)), function(arg) {
    portfolio_per_instrument(per[[arg]], arg, symbols, call)
  })
  # The default size depends on the size type of every instrument, so those
  # are checked first.
  per$size_type <- lapply(seq_len(k), function(i) {
    portfolio_for(symbols[i], call,
                  check_choice(per$size_type[[i]], "size_type", execution_size_types, call))
  })
  if (is.null(size)) {
    if (!all(unlist(per$size_type) == "equity")) {
      abort_argument("size", "given when `size_type` is not \"equity\"", "NULL", call)
    }
    size <- if (cash_sharing) 1 / k else 1
  }
  per$size <- portfolio_per_instrument(size, "size", symbols, call)

  ohlc <- portfolio_read_bars(bar_list, check_bars, relative, call)
  ns <- vapply(ohlc, `[[`, 1L, "n")
  aligned <- portfolio_align(lapply(ohlc, `[[`, "index"), ns, symbols, call)
  ind_list <- portfolio_indicator_list(indicators, symbols, call)

  parts <- lapply(seq_len(k), function(i) {
    portfolio_for(symbols[i], call, {
      settings <- backtest_settings(c(lapply(per, `[[`, i), list(
        relative = relative, entry = entry, capital = capital, scaling = scaling), account),
        call)
      ind_in <- portfolio_on_bar_times(ind_list[[i]], ohlc[[i]]$index, aligned$rows[[i]],
                                       aligned$n, symbols[i], call)
      ind <- backtest_indicator(ind_in, ns[i], call)
      check_indicator_times(ind_in, ohlc[[i]]$index, "indicators", call)
      part <- portfolio_instrument_trades(ind, settings, ns[i], call)
      portfolio_check_tick_reach(settings$tick_size, ohlc[[i]], part$trades, call)
      part
    })
  })

  costs <- lapply(stats::setNames(nm = portfolio_cost_names), function(nm) {
    as.double(vapply(parts, function(p) as.double(p$costs[[nm]]), 1))
  })
  # The account's rules, checked with the instruments' settings, and its
  # calendar: the times in seconds where a rate accrues (the largest
  # borrow rate stands for all in the check that the bars have times) and
  # the session code of each time of the union.
  account$borrow_rate <- max(costs$borrow_rate)
  account <- c(account[c("cash_rate", "cash_interest", "maintenance_margin")],
               execution_calendar(list(index = aligned$index), account, call))
  if (scaling == "adjust") account$scale_adjust <- TRUE
  out <- withCallingHandlers(
    .Call("vostrel_portfolioLedgerInterface",
          stats::setNames(lapply(ohlc, `[[`, "matrix"), symbols), aligned$rows,
          lapply(parts, `[[`, "trades"), costs, aligned$n, ledger_next_open(entry),
          relative, capital, cash_sharing, match(cash_limit, portfolio_cash_limits) - 1L,
          account, PACKAGE = "vostrel"),
    error = function(e) {
      # A fill that needs a missing price (check_bars = FALSE): the message
      # names the instrument's bars by position; name them by symbol.
      at <- regmatches(conditionMessage(e), regexec("^`bars\\[\\[([0-9]+)\\]\\]`( has NA.*)$",
                                                    conditionMessage(e)))[[1L]]
      if (length(at)) {
        vostrel_abort(sprintf("Instrument `%s`: `bars`%s.", symbols[as.integer(at[2L])], at[3L]),
                      "argument", call = call, argument = "bars", parent = e)
      }
    }
  )
  names(out) <- portfolio_ledger_parts[seq_along(out)]
  shown <- list(orders = any(costs$entry_order > 0),
                financing = account$cash_rate > 0 || any(costs$borrow_rate > 0))
  new_portfolio(out, parts, symbols, aligned, ns, relative, entry, capital, cash_sharing,
                cash_limit, backtest_periods(periods_per_year, aligned$index, call), matched,
                shown)
}

portfolio_cash_limits <- c("cut", "skip", "borrow")

# The prices of each instrument of a named list of bar data, read and (with
# `check`) checked as backtest() checks its own, errors naming the instrument.
# The check's native pass also finds the largest |price| of the bars, kept as
# `reach` for the check of the tick.
portfolio_read_bars <- function(bar_list, check, relative, call) {
  symbols <- names(bar_list)
  lapply(seq_along(bar_list), function(i) {
    portfolio_for(symbols[i], call, {
      b <- ohlc_bars(bar_list[[i]], "bars", call)
      check_some_bars(b, "bars", call)
      if (check) {
        scan <- .Call("vostrel_portfolioBarScanInterface", b$matrix, TRUE, relative,
                      PACKAGE = "vostrel")
        # An impossible bar: the bar check words the error.
        if (scan[1L] > 0) check_bar_prices(b, relative, "bars", call)
        b$reach <- scan[4L]
      }
      b
    })
  })
}

# check_tick_reach() of one instrument's tick against its bars and the levels
# of its trades, with the largest |price| the bar check found (`reach`) when
# the bars were checked.
portfolio_check_tick_reach <- function(tick, bars, trades, call) {
  if (!(tick > 0)) return(invisible(tick))
  price <- if (is.null(bars$reach)) tick_price_reach(bars) else bars$reach
  distance <- tick_distance_reach(trades$StopLoss, trades$StopTrailing, trades$ProfitTarget)
  if (!tick_in_reach(tick, price, distance)) abort_tick_reach(tick, price, distance, call)
  invisible(tick)
}

# Bar data of a universe for sweep_backtest(): a named list with one
# element of bar data per instrument (not itself a data frame or a series).
# Unnamed lists are left to the bar checks of one instrument, which say what
# `ohlc` must be.
portfolio_is_universe <- function(x) {
  is.list(x) && !is.data.frame(x) && !inherits(x, "zoo") && length(x) > 0L &&
    !is.null(names(x))
}

# A universe as a sweep reads it once: its instruments' prices (checked
# with `check` where `relative`), and the union of their times with each
# instrument's place on it.
portfolio_sweep_bars <- function(ohlc, check, relative, call) {
  # The sweeps take the universe as `ohlc`: their errors say so.
  withCallingHandlers({
    bar_list <- portfolio_bar_list(ohlc, "Symbol", call)
    symbols <- names(bar_list)
    prices <- portfolio_read_bars(bar_list, check, relative, call)
    ns <- vapply(prices, `[[`, 1L, "n")
    aligned <- portfolio_align(lapply(prices, `[[`, "index"), ns, symbols, call)
  }, vostrel_error_argument = function(e) {
    if (!identical(e$argument, "bars")) return()
    vostrel_abort(gsub("`bars`", "`ohlc`", conditionMessage(e), fixed = TRUE), "argument",
                  call = call, argument = "ohlc", instrument = e$instrument, parent = e)
  })
  list(portfolio = TRUE, n = aligned$n, index = aligned$index, rows = aligned$rows,
       symbols = symbols)
}

portfolio_cost_names <- c("tick_size", "commission", "commission_fixed", "slippage", "size",
                          "size_type", "whole_units", "entry_order", "entry_offset",
                          "entry_expiry", "reenter", "cooldown", "borrow_rate")

# The parts of the native portfolio ledger's result, in its order; `fills`
# with scaling only.
portfolio_ledger_parts <- c("trades", "returns", "equity", "drawdown", "cash", "value",
                            "skipped", "cut", "ruined", "account_ruined", "cancelled",
                            "financing", "fills")

# Runs `expr`, the checks of one instrument, naming the instrument in any
# error about an argument.
portfolio_for <- function(sym, call, expr) {
  withCallingHandlers(expr, vostrel_error_argument = function(e) {
    msg <- gsub("`ohlc`", "`bars`", gsub("`indicator`", "`indicators`", conditionMessage(e)))
    # The argument field follows the message: the user's names are `bars`
    # and `indicators`, whatever backtest()'s checks call them.
    argument <- sub("^indicator", "indicators", sub("^ohlc", "bars", e$argument))
    vostrel_abort(sprintf("Instrument `%s`: %s", sym, msg), "argument", call = call,
                  argument = argument, instrument = sym, parent = e)
  })
}

# An argument that takes one value for all instruments or one each: a
# vector or list named by instrument. Returns a list with one element per
# instrument, in the order of `symbols`.
portfolio_per_instrument <- function(x, arg, symbols, call) {
  nms <- names(x)
  k <- length(symbols)
  if (is.list(x) || (!is.null(nms) && length(x) > 0L)) {
    portfolio_check_names(nms, arg, call)
    missing <- setdiff(symbols, nms)
    extra <- setdiff(nms, symbols)
    if (length(missing) || length(extra)) {
      abort_argument(arg, "one value, or one per instrument named by instrument",
                     if (length(missing)) sprintf("values without one for `%s`", missing[1L])
                     else sprintf("a value for `%s`, which has no bars", extra[1L]), call)
    }
    return(unname(as.list(x)[symbols]))
  }
  if (length(x) != 1L) {
    abort_argument(arg, "one value, or one per instrument named by instrument (a named vector or list)",
                   describe(x), call)
  }
  rep(list(x), k)
}

# One instrument's trade list and levels in the form the portfolio ledger
# reads, with its costs and the positions its trades were entered with.
portfolio_instrument_trades <- function(ind, settings, n, call) {
  # With scaling the trades are the runs of the sign of the targets, the
  # indicator after the holding-time limits, each entered at its first
  # target (see backtest()).
  scaled <- identical(settings$scaling, "adjust")
  target <- if (scaled) as.double(backtest_capped(ind, settings))
  trade_list <- if (scaled) backtest_trade_list(sign(target), NULL)
                else backtest_trade_list(ind, settings)
  entries <- trade_list$Entry
  m <- length(entries)
  levels <- list(
    stop_loss = backtest_levels(settings$stop_loss, "stop_loss", m, n, entries, call),
    stop_trailing = backtest_levels(settings$stop_trailing, "stop_trailing", m, n, entries, call),
    profit_target = backtest_levels(settings$profit_target, "profit_target", m, n, entries, call),
    max_duration = backtest_levels(settings$max_duration, "max_duration", m, n, entries, call,
                                   whole = TRUE)
  )
  # The label of each trade if it runs to the end of its window, as
  # backtest() tells them apart.
  window_labels <- exit_window_labels(rep(NA_character_, m), integer(m), entries,
                                      trade_list$Exit, if (scaled) sign(ind) else ind)
  trades <- ledger_trade_inputs(trade_list, if (scaled) target else ind, levels)
  if (scaled) trades$Target <- target
  list(trades = trades, held = ind[entries],
       costs = ledger_settings(settings)[portfolio_cost_names],
       window_labels = window_labels)
}

# The names of the columns of the native ledger's `fills`.
portfolio_fill_parts <- c("instrument", "trade", "bar", "time", "side", "units", "price",
                          "fees", "kind")

# The fills of scaled positions as a data frame, one row per fill in the
# order they were made: the columns of backtest()'s `fills` (its
# backtest_fill_table()), `Symbol` first, `Trade` the row of `trades`
# (`order`: the rows of the ledger's trades in the table, or NULL when
# they keep their order), `Bar` the instrument's own bar and `Time` the
# time of the union.
portfolio_fill_table <- function(fills, trades, symbols, index, order) {
  names(fills) <- portfolio_fill_parts
  if (!is.null(order)) fills$trade <- match(fills$trade, order)
  cols <- unclass(backtest_fill_table(fills, trades, NULL))
  out <- c(list(Symbol = symbols[fills$instrument]), cols[c("Trade", "Bar")],
           if (!is.null(index)) list(Time = index[fills$time]),
           cols[setdiff(names(cols), c("Trade", "Bar"))])
  structure(out, row.names = c(NA_integer_, -length(fills$trade)), class = "data.frame")
}
