# Fixtures for the sweep and walk-forward tests: a small moving-average
# strategy, and the slow way to run a sweep (one backtest() call per row)
# that the sweep must reproduce exactly.

# Daily bars of a random walk with some drift, as a data frame with dates:
# the snapshots of the sweep and walk-forward tests were taken on these.
sweep_test_bars_args <- list(volatility = 0.015, drift = 0.0004, half_life = Inf,
                             gap = 0.004, range = 0.006, dates = as.Date("2020-01-01"),
                             shape = "data.frame")

# Long above the moving average of `n` closes, short below it when `short`.
sweep_test_average <- function(close, n) {
  avg <- stats::filter(close, rep(1 / n, n), sides = 1)
  as.numeric(avg)
}
# The strategy holds its own average rather than calling the helper above, so
# that it runs in a future worker, where only the strategy itself is sent.
sweep_test_strategy <- function(ohlc, n = 10, short = FALSE) {
  avg <- as.numeric(stats::filter(ohlc$Close, rep(1 / n, n), sides = 1))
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
  stats <- as.data.frame(unclass(sw)[stat_names])
  stats <- stats[order(as.integer(row.names(sw))), , drop = FALSE]
  row.names(stats) <- NULL
  stats
}

# Runs `code` under the future plan `plan` and puts the old plan back.
with_plan <- function(plan, code, ...) {
  old <- future::plan(plan, ...)
  on.exit(future::plan(old), add = TRUE)
  force(code)
}

# A sweep of `grid` played on the native batch alone (the row-by-row path
# is made to fail), each row's statistics identical to those of backtest()
# on that row's indicator `ind(row)` and levels, with the fixed arguments
# `...` in both; so are the cancelled orders and the financing, where the
# sweep has them. The same sweep played row by row is identical to it.
expect_sweep_on_batch <- function(bars, strategy, grid, ind, ...) {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  ns <- asNamespace("vostrel")
  utils::capture.output(trace("sweep_simulate", where = ns, print = FALSE,
                              tracer = quote(stop("played row by row"))))
  expect_no_warning(sw <- sweep_backtest(bars, strategy, grid, ...))
  suppressMessages(untrace("sweep_simulate", where = ns))
  level_cols <- intersect(names(grid), backtest_level_args)
  bts <- lapply(seq_len(nrow(grid)), function(i) {
    row <- as.list(grid[i, ])
    do.call(backtest, c(list(bars, ind(row)), row[level_cols], list(...)))
  })
  ref <- do.call(rbind, lapply(bts, function(bt) backtest_stats(bt)[stat_names]))
  expect_identical(sweep_in_grid_order(sw), ref)
  grid_order <- order(as.integer(row.names(sw)))
  cancelled <- vapply(bts, function(bt) bt$cancelled, 0L)
  expect_identical(unclass(sw)$cancelled[grid_order], if (any(cancelled > 0)) cancelled)
  financed <- vapply(bts, function(bt) !is.null(bt$financing), NA)
  financing <- vapply(bts, function(bt) bt$financing %||% 0, 0)
  expect_identical(unclass(sw)$financing[grid_order], if (any(financed)) financing)
  opt <- options(vostrel.sweep_batch = FALSE)
  on.exit(options(opt), add = TRUE)
  alone <- sweep_backtest(bars, strategy, grid, ...)
  attr(alone, "call") <- attr(sw, "call") <- NULL
  expect_identical(alone, sw)
}
