# The one constructor of `vostrel_backtest` objects. backtest(), the
# stitching of walk-forward test stretches and hand-made results all come
# through here, so that every backtest has the same elements in the same
# order and an equity curve computed the same way.

# `trades` a data frame of trades, `returns` the return of each bar,
# `index` the times of the bars (NULL without), `relative` the mode,
# `periods_per_year` bars a year (NULL: per-bar figures), `call` the call to
# store. Further elements can be given in `...` (named): they follow the
# standard ones.
new_backtest <- function(trades, returns, index, relative, periods_per_year, call, ...) {
  n <- length(returns)
  # Cheap checks only: sweeps build one backtest per parameter set.
  if (!is.data.frame(trades)) backtest_invalid("trades", "a data frame", describe(trades))
  if (!is.numeric(returns) || !is.null(dim(returns))) {
    backtest_invalid("returns", "a numeric vector", describe(returns))
  }
  if (!is.logical(relative) || length(relative) != 1L || is.na(relative)) {
    backtest_invalid("relative", "TRUE or FALSE", describe(relative))
  }
  if (!is.null(index) && length(index) != n) {
    backtest_invalid("index", sprintf("NULL or one time per return (%d)", n), describe(index))
  }
  if (!is.null(periods_per_year) &&
      (!is.numeric(periods_per_year) || length(periods_per_year) != 1L ||
       !isTRUE(periods_per_year > 0))) {
    backtest_invalid("periods_per_year", "NULL or one positive number",
                     describe(periods_per_year))
  }
  extra <- list(...)
  if (length(extra) && (is.null(names(extra)) || !all(nzchar(names(extra))))) {
    backtest_invalid("...", "named elements", "an unnamed one")
  }
  curve <- backtest_equity(returns, relative)
  structure(
    c(list(
      trades = trades,
      returns = returns,
      equity = curve$equity,
      drawdown = curve$drawdown,
      index = index,
      relative = relative,
      periods_per_year = periods_per_year,
      n = n,
      call = call
    ), extra),
    class = "vostrel_backtest"
  )
}

# A backtest built from parts that do not fit: a fault of the code that
# built it, not of the user's arguments.
backtest_invalid <- function(what, must, got) {
  vostrel_abort(sprintf("A backtest needs `%s` to be %s, not %s.", what, must, got),
                "internal", call = NULL)
}

# The equity curve of per-bar returns and its drawdown: compounded from 1
# and relative to the running peak in relative mode, summed from 0 and in
# price units in absolute mode.
backtest_equity <- function(returns, relative) {
  if (relative) {
    equity <- cumprod(1 + returns)
    drawdown <- equity / cummax(equity) - 1
  } else {
    equity <- cumsum(returns)
    # The first bar never earns (no trade closes on it), so the running
    # maximum starts at the flat account's 0.
    drawdown <- equity - cummax(equity)
  }
  list(equity = equity, drawdown = drawdown)
}
