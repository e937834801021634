#' Trades from an indicator series
#'
#' Turns a per-bar position series into a trade list. Every run of
#' consecutive bars holding the same nonzero value becomes one trade: it
#' opens on the first bar of the run and closes on the first bar after it
#' (the first flat bar, or the first bar of the next run in a reversal, so
#' that a reversal closes one trade and opens the next on the same bar). A
#' trade still open at the end closes on the last bar; the last bar never
#' opens a trade.
#'
#' Leading `NA` values are skipped. A missing value after the first
#' observed bar differs from its neighbours (and from itself), so each such
#' bar closes the running trade and opens a one-bar trade whose `Position`
#' is `NA`. Positions are the indicator values truncated toward zero
#' (`1.9` gives `1`, `0.5` gives `0`); values beyond the integer range give
#' `NA`.
#'
#' @param indicator The position held on each bar: 1 long, -1 short, 0 flat.
#'   A numeric or logical vector, a one-column matrix or data frame, or a
#'   one-column xts/zoo series.
#' @return A data frame with one row per trade, in the order the trades
#'   open, and the integer columns `Entry` (the bar whose close opens the
#'   trade), `Exit` (the bar on which it closes) and `Position`. Bars are
#'   numbered from 1 in the order of `indicator`.
#' @seealso [simulate_trades()] to play the trades against bar prices,
#'   [trade_returns()] for their per-bar returns.
#' @examples
#' # flat, long for two bars, reversed to short, flat again
#' trades_from_indicator(c(0, 1, 1, -1, -1, 0, 0))
#' #   Entry Exit Position
#' # 1     2    4        1
#' # 2     4    6       -1
#' @export
trades_from_indicator <- function(indicator) {
  call <- current_call()
  values <- series_values(indicator, "indicator", call = call)
  trades <- .Call("vostrel_tradesFromIndicatorInterface", values, PACKAGE = "vostrel")
  list2DF(trades)
}

# Checks shared by the functions that take a trade list. The messages speak
# of the user's objects (`trades$Entry[3]`), not of the native arguments.

# `trades` must be a data frame (or list) holding the named columns, all of
# the same length.
trades_check_list <- function(trades, arg, columns, call) {
  must <- sprintf("a data frame with the columns %s",
                  paste0("\"", columns, "\"", collapse = ", "))
  if (!is.list(trades) || is.null(names(trades))) abort_argument(arg, must, describe(trades), call)
  missing <- setdiff(columns, names(trades))
  if (length(missing)) {
    abort_argument(arg, must, sprintf("one without \"%s\"", missing[1L]), call)
  }
  lengths <- vapply(columns, function(col) length(trades[[col]]), integer(1))
  if (any(lengths != lengths[1L])) {
    abort_argument(arg, must, "columns of different lengths", call)
  }
  for (col in columns) {
    x <- trades[[col]]
    if (!is_plain_number(x) || !is.null(dim(x))) {
      abort_argument(sprintf("%s$%s", arg, col), "numeric", describe(x), call)
    }
  }
  invisible(lengths[1L])
}

# Whole numbers from `lo` to `hi` without NA, as an integer vector.
trades_check_bars <- function(x, arg, lo, hi, call) {
  # the common case in one cheap pass per test, without building an index
  if (!length(x) || (!anyNA(x) && (is.integer(x) || all(x == trunc(x))) &&
                     min(x) >= lo && max(x) <= hi)) {
    return(as.integer(x))
  }
  bad <- which(is.na(x) | x != trunc(x) | x < lo | x > hi)
  if (length(bad)) {
    i <- bad[1L]
    abort_argument(arg, sprintf("bar numbers from %d to %d (`%s[%d]` is %s)",
                                as.integer(lo), as.integer(hi), arg, i, format(x[i])),
                   call = call)
  }
  as.integer(x)
}

# Positions: whole numbers without NA (an NA position has no direction).
trades_check_positions <- function(x, arg, call) {
  if (is.integer(x) && !anyNA(x)) return(x)
  bad <- which(is.na(x) | x != trunc(x) | abs(x) > .Machine$integer.max)
  if (length(bad)) {
    i <- bad[1L]
    abort_argument(arg, sprintf("whole numbers without NA (`%s[%d]`, trade %d, is %s)",
                                arg, i, i, format(x[i])),
                   call = call)
  }
  as.integer(x)
}
