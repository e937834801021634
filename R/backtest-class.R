# The one constructor of `vostrel_backtest` objects. backtest(), the
# stitching of walk-forward test stretches and hand-made results all come
# through here, so that every backtest has the same elements in the same
# order and an equity curve computed the same way.

# `trades` a data frame of trades, `returns` the return of each bar,
# `index` the times of the bars (NULL without), `relative` the mode,
# `periods_per_year` bars a year (NULL: per-bar figures), `call` the call to
# store, `tick_size` the price increment levels were rounded to (0: none),
# which plots and reports show prices to. Further elements can be given in `...` (named): they follow the
# standard ones.
new_backtest <- function(trades, returns, index, relative, periods_per_year, call,
                         capital = 1, equity = NULL, drawdown = NULL, tick_size = 0, ...) {
  n <- length(returns)
  # Cheap checks only: sweeps build one backtest per parameter set.
  # is.data.frame() and isTRUE() are closures around inherits() and
  # primitives: a small backtest feels each call.
  if (!inherits(trades, "data.frame")) backtest_invalid("trades", "a data frame", describe(trades))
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
       is.na(periods_per_year) || !(periods_per_year > 0))) {
    backtest_invalid("periods_per_year", "NULL or one positive number",
                     describe(periods_per_year))
  }
  extra <- list(...)
  if (length(extra) && (is.null(names(extra)) || !all(nzchar(names(extra))))) {
    backtest_invalid("...", "named elements", "an unnamed one")
  }
  if (is.null(equity)) {
    curve <- backtest_equity(returns, relative, capital)
    equity <- curve$equity
    drawdown <- curve$drawdown
  }
  bt <- c(list(
    trades = trades,
    returns = returns,
    equity = equity,
    drawdown = drawdown,
    index = index,
    relative = relative,
    periods_per_year = periods_per_year,
    n = n,
    call = call,
    capital = capital,
    tick_size = tick_size
  ), extra)
  class(bt) <- "vostrel_backtest"
  bt
}

# A backtest built from parts that do not fit: a fault of the code that
# built it, not of the user's arguments.
backtest_invalid <- function(what, must, got) {
  vostrel_abort(sprintf("A backtest needs `%s` to be %s, not %s.", what, must, got),
                "internal", call = NULL)
}

# The equity curve of per-bar returns and its drawdown, as the ledger keeps
# them: in relative mode the money, compounded from `capital`, and the
# fall from the running peak (the starting capital included) as a
# fraction; in absolute mode the profit so far, summed from 0, and its fall
# from the running peak in money. The running peaks start at the flat
# account, because fees can make the first bar lose.
backtest_equity <- function(returns, relative, capital = 1) {
  if (relative) {
    equity <- capital * cumprod(1 + returns)
    drawdown <- equity_drawdown(equity, TRUE, capital)
  } else {
    equity <- cumsum(returns)
    drawdown <- equity_drawdown(equity, FALSE, capital)
  }
  list(equity = equity, drawdown = drawdown)
}

# The values of a per-bar element of a backtest (returns, equity, drawdown)
# as a plain double vector. backtest() gives them back as xts or zoo series
# when the bars were one; everything in the package reads them through
# here, so that either shape works.
backtest_values <- function(v) {
  if (is.null(v) || (is.double(v) && is.null(attributes(v)))) return(v)
  as.double(as.vector(unclass(v)))
}

# Backtest `bt` with its per-bar series (and those of its benchmark) in the
# class of the bars `ohlc`, an xts or zoo object: one named column each, on
# the bars' times. Only backtest() does this; sweeps and the stitching of
# walk-forward stretches keep plain vectors, which are cheaper.
backtest_as_series <- function(bt, ohlc) {
  if (!inherits(ohlc, "zoo")) return(bt)
  wrap <- backtest_series_wrapper(ohlc)
  if (is.null(wrap)) return(bt)
  for (nm in c("returns", "equity", "drawdown")) bt[[nm]] <- wrap(bt[[nm]], nm)
  if (is.list(bt$benchmark)) {
    for (nm in c("returns", "equity", "drawdown")) {
      bt$benchmark[[nm]] <- wrap(bt$benchmark[[nm]], nm)
    }
  }
  bt
}

# A function(values, name) giving a one-column series on the times of
# `ohlc` in its class, or NULL when `ohlc` is neither xts nor zoo.
backtest_series_wrapper <- function(ohlc) {
  if (!inherits(ohlc, "zoo")) return(NULL)
  index <- zoo::index(ohlc)
  if (inherits(ohlc, "xts") && requireNamespace("xts", quietly = TRUE)) {
    tz <- attr(attr(ohlc, "index"), "tzone") %||% ""
    return(function(v, name) {
      xts::xts(matrix(v, ncol = 1L, dimnames = list(NULL, name)), order.by = index, tzone = tz)
    })
  }
  function(v, name) zoo::zoo(matrix(v, ncol = 1L, dimnames = list(NULL, name)), index)
}
