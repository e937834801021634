# A stop, trailing-stop or target distance: one number, NA (or NaN) for
# none. NaN is folded into NA so that both mean "switched off" natively.
simulate_check_level <- function(x, arg, call) {
  x <- check_number(x, arg, na_ok = TRUE, call = call)
  if (is.na(x)) NA_real_ else x
}

# One bar number from 1 to n.
simulate_check_bar <- function(x, arg, n, call) {
  must <- sprintf("one bar number from 1 to %d", n)
  if (length(x) != 1L || !is_plain_number(x) || is.logical(x) || is.na(x) ||
      x != trunc(x) || x < 1 || x > n) {
    abort_argument(arg, must, describe(x), call)
  }
  as.integer(x)
}


#' Simulate the exit of one trade
#'
#' Plays one trade bar by bar through the bars after its entry against a
#' fixed or trailing stop, a profit target and a maximum duration, and
#' reports where and why it closed.
#'
#' The trade opens at the close of bar `entry` and runs over the bars
#' `entry + 1` to `exit` (its window). On each bar the price is taken to
#' move from the open to the extreme against the position (the low of a long
#' trade, the high of a short one), then to the extreme in its favour, then
#' to the close. A level that the open has already passed fills at the open
#' (a gap); a level crossed inside the bar fills at the level itself. On one
#' bar the tests run in this order: stop at the open, target at the open,
#' (trailing stop moved by the open, and at the open when the move put it
#' there or past it), stop at the adverse extreme, target at the favourable
#' extreme, (trailing stop moved by the favourable extreme), the close tests,
#' then the duration limit. Touching a level is enough: the tests are
#' inclusive. So on a bar whose open lies between its low and high, no fill
#' lies outside that range.
#'
#' Levels are fractions of a price, rounded to the nearest multiple of
#' `tick_size` (halves away from zero): a long trade with entry 100 and
#' `stop_loss = 0.05` has its stop at 95, its `profit_target = 0.1` at 110.
#' The rounding is that of decimal prices: with `tick_size = 0.01`, 11.40
#' times 1.10 gives the level 12.54, the same number as a high printed as
#' 12.54, which therefore touches it, and 6.10 times 0.95 = 5.795 rounds to
#' 5.80.
#'
#' A trailing stop starts at its distance below (long) or above (short) the
#' entry price and follows the best price reached, the open and the
#' favourable extreme of each bar. The sign of a distance is ignored.
#'
#' A fixed and a trailing stop together: here the trailing stop replaces
#' the fixed one, and `stop_loss` is ignored. [backtest()] keeps both, and
#' the one nearer the price fires.
#'
#' If nothing fires, the trade closes at the close of `exit` (reason 0).
#' An `exit` not after `entry` closes the trade at once at the close of
#' `exit`.
#'
#' @param ohlc Bar prices: a numeric matrix, a data frame or an xts/zoo
#'   object with one row per bar in time order. The open, high, low and
#'   close columns are found by name (`Open`, `High`, `Low`, `Close` in any
#'   case, also with a prefix such as `SPY.Open`); when these four names are
#'   not all found exactly once, the first four columns are taken in that
#'   order. Further columns are ignored.
#' @param entry The bar (1 to the number of bars) at whose close the trade
#'   opens; the close of that bar is the entry price.
#' @param exit The last bar of the trade's window (1 to the number of bars).
#' @param position Negative for a short trade, zero or positive for a long
#'   one.
#' @param stop_loss Distance of the fixed stop from the entry price, as a
#'   fraction of it (0.05 is 5 %); `NA` for none.
#' @param stop_trailing Distance of the trailing stop from the best price
#'   reached, as a fraction of that price; `NA` for none.
#' @param profit_target Distance of the profit target from the entry price,
#'   as a fraction of it; `NA` for none.
#' @param max_duration The trade closes at the close of bar
#'   `entry + max_duration` (reason 13); 0 or negative for no limit.
#' @param tick_size The instrument's price increment: every level is rounded
#'   to a multiple of it. 0 (the default) leaves levels unrounded.
#' @return A named list: `exit.index` (the bar the trade closed on),
#'   `exit.price`, `exit.reason` (a code, see [exit_reason_label()]), `gain`
#'   (relative, positive for a profit on either side), `min.price` and
#'   `max.price` (the lowest and highest price the trade saw, entry price
#'   included), `mae` and `mfe` (the worst and best relative excursion).
#' @seealso [simulate_trades()] for a whole trade list.
#' @examples
#' bars <- data.frame(
#'   Open  = c(100, 105, 101),
#'   High  = c(100, 110, 104),
#'   Low   = c(100,  95,  99),
#'   Close = c(100, 108, 103)
#' )
#' # A trailing stop 10 % below the best price: the open of bar 2 lifts it
#' # from 90 to 94.5 (95 on a tick of 1) and the low of 95 touches it.
#' res <- simulate_trade(bars, entry = 1, exit = 3, position = 1,
#'                       stop_trailing = 0.1, tick_size = 1)
#' str(res)
#' exit_reason_label(res$exit.reason) # "trailing stop, touched by the low"
#'
#' # A 5 % fixed stop instead: same exit price, but the high of 110 counts.
#' simulate_trade(bars, 1, 3, 1, stop_loss = 0.05, tick_size = 1)$max.price
#' @export
simulate_trade <- function(ohlc, entry, exit, position, stop_loss = NA, stop_trailing = NA,
                           profit_target = NA, max_duration = 0L, tick_size = 0) {
  call <- current_call()
  prices <- ohlc_prices(ohlc, "ohlc", call = call)
  entry <- simulate_check_bar(entry, "entry", prices$n, call)
  exit <- simulate_check_bar(exit, "exit", prices$n, call)
  position <- check_whole(position, "position", call = call)
  stop_loss <- simulate_check_level(stop_loss, "stop_loss", call)
  stop_trailing <- simulate_check_level(stop_trailing, "stop_trailing", call)
  profit_target <- simulate_check_level(profit_target, "profit_target", call)
  max_duration <- check_whole(max_duration, "max_duration", call = call)
  tick_size <- check_number(tick_size, "tick_size", lower = 0, call = call)
  .Call("vostrel_processTradeInterface", prices$open, prices$high, prices$low, prices$close,
        entry, exit, position, stop_loss, stop_trailing, profit_target,
        max_duration, tick_size, PACKAGE = "vostrel")
}

#' Simulate the exits of a trade list
#'
#' Plays every trade of a trade list through the bars against its own fixed
#' or trailing stop, profit target and maximum duration, exactly as
#' [simulate_trade()] does for one trade. Trades are independent: each one
#' starts from its own entry bar with its own levels, whether or not it
#' overlaps another.
#'
#' A trade given both a `stop_loss` and a `stop_trailing` keeps only the
#' trailing stop: it replaces the fixed one. [backtest()] differs here: it
#' applies both, and the nearer one fires.
#'
#' @inheritParams simulate_trade
#' @param trades The trade list: a data frame with the columns `Entry` (the
#'   bar at whose close a trade opens), `Exit` (the last bar of its window)
#'   and `Position` (negative short, otherwise long; `NA` is not allowed),
#'   as made by [trades_from_indicator()]. Bars are numbered from 1.
#' @param stop_loss,stop_trailing,profit_target Distances as fractions of a
#'   price, `NA` for none: one value for all trades or one per trade (see
#'   [simulate_trade()]).
#' @param max_duration The most bars a trade is held, one value for all
#'   trades or one per trade; 0 or negative for no limit.
#' @param tick_size One price increment for all trades; 0 (the default)
#'   leaves levels unrounded.
#' @return A data frame with one row per trade and the columns `Entry`,
#'   `Exit` (the bar the trade actually closed on, which is earlier than the
#'   planned exit when a stop, target or the duration closed it), `Position`,
#'   `StopLoss`, `StopTrailing`, `ProfitTarget` (as used), `ExitPrice`,
#'   `Gain`, `MinPrice`, `MaxPrice`, `MAE`, `MFE` and `Reason` (see
#'   [exit_reason_label()]). `Entry`, `Exit`, `Position` and `Reason` are
#'   integer, the others double.
#' @seealso [trade_returns()] for the per-bar returns of the result.
#' @examples
#' bars <- data.frame(
#'   Open  = c(100, 101, 103, 102, 99, 97),
#'   High  = c(101, 104, 105, 103, 100, 98),
#'   Low   = c( 99, 100, 102, 98, 96, 95),
#'   Close = c(100, 103, 104, 99, 97, 96)
#' )
#' trades <- trades_from_indicator(c(1, 1, 1, -1, -1, 0))
#' trades # long from bar 1 to 4, short from bar 4 to 6
#' res <- simulate_trades(bars, trades, stop_loss = 0.03, profit_target = c(0.04, 0.02),
#'                        tick_size = 0.5)
#' res[, c("Entry", "Exit", "Position", "ExitPrice", "Gain", "Reason")]
#' exit_reason_label(res$Reason) # both targets: touched by the high, by the low
#' @export
simulate_trades <- function(ohlc, trades, stop_loss = NA, stop_trailing = NA,
                            profit_target = NA, max_duration = 0L, tick_size = 0) {
  call <- current_call()
  bars <- ohlc_bars(ohlc, "ohlc", call = call)
  m <- trades_check_list(trades, "trades", c("Entry", "Exit", "Position"), call)
  entries <- trades_check_bars(trades$Entry, "trades$Entry", 1, bars$n, call)
  exits <- trades_check_bars(trades$Exit, "trades$Exit", 1, bars$n, call)
  positions <- trades_check_positions(trades$Position, "trades$Position", call)
  level <- function(x, arg) {
    x <- check_per_item(x, arg, m, what = "trade", call = call)
    x[is.na(x)] <- NA_real_
    x
  }
  stop_loss <- level(stop_loss, "stop_loss")
  stop_trailing <- level(stop_trailing, "stop_trailing")
  profit_target <- level(profit_target, "profit_target")
  max_duration <- check_per_item(max_duration, "max_duration", m, what = "trade",
                                 na_ok = FALSE, whole = TRUE, call = call)
  tick_size <- check_number(tick_size, "tick_size", lower = 0, call = call)
  .Call("vostrel_processTradesInterface", bars$matrix, entries, exits, positions,
        stop_loss, stop_trailing, profit_target, max_duration, tick_size,
        PACKAGE = "vostrel")
}
