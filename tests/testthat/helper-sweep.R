# Fixtures for the sweep and walk-forward tests: synthetic daily bars, a
# small moving-average strategy, and the slow way to run a sweep (one
# backtest() call per row) that the sweep must reproduce exactly.

# Daily bars of a random walk with some drift, as a data frame with dates.
sweep_test_bars <- function(n = 300, seed = 1) {
  set.seed(seed)
  close <- 100 * exp(cumsum(rnorm(n, 0.0004, 0.015)))
  open <- c(100, close[-n]) * exp(rnorm(n, 0, 0.004))
  high <- pmax(open, close) * exp(abs(rnorm(n, 0, 0.006)))
  low <- pmin(open, close) * exp(-abs(rnorm(n, 0, 0.006)))
  data.frame(Date = as.Date("2020-01-01") + seq_len(n) - 1L,
             Open = open, High = high, Low = low, Close = close)
}

# Long above the moving average of `n` closes, short below it when `short`.
sweep_test_average <- function(close, n) {
  avg <- stats::filter(close, rep(1 / n, n), sides = 1)
  as.numeric(avg)
}
sweep_test_strategy <- function(ohlc, n = 10, short = FALSE) {
  avg <- sweep_test_average(ohlc$Close, n)
  ind <- ifelse(is.na(avg), 0, ifelse(ohlc$Close > avg, 1, if (short) -1 else 0))
  as.numeric(ind)
}

# The statistics of backtest() for every row of `grid`, in grid order: the
# row's columns that name backtest() arguments go to it, the others to
# `strategy` by name; `...` goes to backtest() for every row.
sweep_reference <- function(ohlc, strategy, grid, ...) {
  level_args <- c("stop_loss", "stop_trailing", "profit_target", "max_duration",
                  "tick_size", "min_long", "max_long", "min_short", "max_short",
                  "discard_overridden", "relative")
  rows <- lapply(seq_len(nrow(grid)), function(i) {
    row <- as.list(grid[i, , drop = FALSE])
    levels <- row[names(row) %in% level_args]
    params <- row[!names(row) %in% level_args]
    out <- do.call(strategy, c(list(ohlc), params))
    if (is.list(out)) {
      levels <- c(out[names(out) != "indicator"], levels)
      out <- out$indicator
    }
    backtest_stats(do.call(backtest, c(list(ohlc, out), levels, list(...))))
  })
  do.call(rbind, rows)
}

# The sweep's statistics back in grid order, as a plain data frame.
sweep_in_grid_order <- function(sw) {
  stats <- as.data.frame(unclass(sw)[sweep_stat_names])
  stats <- stats[order(as.integer(row.names(sw))), , drop = FALSE]
  row.names(stats) <- NULL
  stats
}
