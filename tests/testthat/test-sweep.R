bars <- do.call(make_bars, c(list(300, seed = 1), sweep_test_bars_args))

test_that("every row gives exactly the statistics of its own backtest() call", {
  # Strategy parameters, stops, targets, durations, holding-time caps and the
  # return mode all vary, so that rows share strategy calls and trade lists
  # in every combination the sweep caches.
  grid <- expand.grid(n = c(5, 20), short = c(FALSE, TRUE), stop_loss = c(0.01, NA),
                      profit_target = c(NA, 0.03), max_duration = c(0, 7),
                      max_long = c(-1, 4), relative = c(TRUE, FALSE))
  sw <- sweep_backtest(bars, sweep_test_strategy, grid, tick_size = 0.01)
  expect_identical(sweep_in_grid_order(sw),
                   sweep_reference(bars, sweep_test_strategy, grid, tick_size = 0.01))
  expect_identical(attr(sw, "parameters"), names(grid))
  expect_identical(as.data.frame(unclass(sw)[names(grid)])[order(as.integer(row.names(sw))), ],
                   grid[seq_len(nrow(grid)), ], ignore_attr = TRUE)
})

test_that("levels from the strategy and per-bar levels match backtest()", {
  # A stop that follows the recent range, one value per bar.
  vol_stop <- function(ohlc, n = 10, k = 1) {
    range <- (ohlc$High - ohlc$Low) / ohlc$Close
    list(indicator = sweep_test_strategy(ohlc, n, short = TRUE),
         stop_trailing = k * pmax(0.002, stats::filter(range, rep(1 / 5, 5), sides = 1)),
         max_short = 5)
  }
  vol_stop_filled <- function(ohlc, n = 10, k = 1) {
    out <- vol_stop(ohlc, n, k)
    out$stop_trailing[is.na(out$stop_trailing)] <- 0.01
    out
  }
  grid <- expand.grid(n = c(8, 15), k = c(1, 2.5), profit_target = c(0.02, NA))
  sw <- sweep_backtest(bars, vol_stop_filled, grid)
  expect_identical(sweep_in_grid_order(sw), sweep_reference(bars, vol_stop_filled, grid))
})

test_that("the strategy runs once per combination of its own parameters", {
  calls <- new.env()
  calls$n <- 0
  counted <- function(ohlc, n = 10) {
    calls$n <- calls$n + 1
    sweep_test_strategy(ohlc, n)
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  sw <- sweep_backtest(bars, counted, list(n = c(5, 10, 20), stop_loss = c(0.01, 0.02, NA),
                                           max_long = c(-1, 3)))
  expect_equal(calls$n, 3)
  expect_equal(nrow(sw), 18)
})

test_that("results are sorted best first by the metric, NA last, ties in grid order", {
  grid <- data.frame(n = c(5, 10, 20, 40, 10), stop_loss = c(0.01, NA, 0.02, NA, NA))
  sw <- sweep_backtest(bars, sweep_test_strategy, grid)
  expect_false(is.unsorted(rev(sw$sharpe), na.rm = TRUE))
  expect_identical(sort(as.integer(row.names(sw))), 1:5)
  # Rows 2 and 5 are the same parameter set: equal metric, grid order kept.
  expect_lt(which(row.names(sw) == "2"), which(row.names(sw) == "5"))

  dd <- sweep_backtest(bars, sweep_test_strategy, grid, metric = "max_drawdown")
  expect_false(is.unsorted(dd$max_drawdown))
  expect_identical(attr(dd, "metric"), "max_drawdown")

  # A flat strategy has no Sharpe ratio: its rows come last.
  maybe_flat <- function(ohlc, n) if (n > 30) rep(0, nrow(ohlc)) else sweep_test_strategy(ohlc, n)
  na <- sweep_backtest(bars, maybe_flat, list(n = c(40, 5, 10)))
  expect_identical(row.names(na)[3], "1")
  expect_true(is.na(na$sharpe[3]))
})

test_that("the two ways of taking parameters, with defaults and `...`", {
  grid <- list(n = c(5, 20), stop_loss = c(0.01, NA))
  by_args <- sweep_backtest(bars, sweep_test_strategy, grid, profit_target = 0.02)
  by_list <- sweep_backtest(bars, function(ohlc, params = list(n = 1, short = FALSE)) {
    sweep_test_strategy(ohlc, params$n, params$short)
  }, grid, profit_target = 0.02)
  expect_identical(by_list, by_args, ignore_attr = "call")
  # Without a default list every strategy column is passed as it is.
  seen <- new.env()
  sweep_backtest(bars, function(ohlc, params) {
    seen$names <- names(params)
    sweep_test_strategy(ohlc, params$n)
  }, grid)
  expect_identical(seen$names, "n")
})

test_that("bad arguments are reported by name", {
  strategy <- sweep_test_strategy
  sweep_bad <- function(call, message) list(call = call, message = message)
  cases <- list(
    sweep_bad(quote(sweep_backtest(bars, strategy, list(n = 5, window = 3))),
         "`grid` must be made of columns that `strategy` takes .*\"window\".*`n`, `short`"),
    sweep_bad(quote(sweep_backtest(bars, function(ohlc, params = list(n = 5)) 0, list(m = 1))),
         "\"m\" \\(the parameters of `strategy`: `n`\\)"),
    sweep_bad(quote(sweep_backtest(bars, function(ohlc, n, k) 0, list(n = 5))),
         "`grid` must be a grid with a column for every argument .* not a grid without \"k\""),
    sweep_bad(quote(sweep_backtest(bars, strategy, data.frame(n = numeric()))),
         "`grid` must be at least one parameter set, not an empty grid"),
    sweep_bad(quote(sweep_backtest(bars, strategy, list(n = 5, stop_loss = numeric()))),
         "empty grid \\(element \"stop_loss\" has no values\\)"),
    sweep_bad(quote(sweep_backtest(bars, strategy, list(5, 10))),
         "`grid` must be a data frame .* not a list with unnamed elements"),
    sweep_bad(quote(sweep_backtest(bars, strategy, 1:3)), "`grid` must be a data frame"),
    sweep_bad(quote(sweep_backtest(bars, "sma", list(n = 5))), "`strategy` must be a function"),
    sweep_bad(quote(sweep_backtest(bars, strategy, list(n = 5), metric = "omega")),
         "`metric` must be one of the columns of backtest_stats\\(\\)"),
    sweep_bad(quote(sweep_backtest(bars, strategy, list(n = 5), stop = 0.1)),
         "`...` must be level arguments of backtest\\(\\) .* not `stop`"),
    sweep_bad(quote(sweep_backtest(bars, strategy, list(n = 5, stop_loss = 0.1), stop_loss = 0.2)),
         "`...` must be arguments that `grid` does not also set, not `stop_loss`"),
    sweep_bad(quote(sweep_backtest(bars, function(ohlc, max_long) 0, list(max_long = 5))),
         "a column \"max_long\", which names an argument of both"),
    sweep_bad(quote(sweep_backtest(bars, strategy, list(n = 5), chunk_size = 0)),
         "`chunk_size` must be one whole number of at least 1"),
    sweep_bad(quote(sweep_backtest(bars[1:3], strategy, list(n = 5))), "`ohlc` must be")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, class = "vostrel_error_argument",
                 info = deparse(case$call))
  }
  expect_snapshot(error = TRUE, sweep_backtest(bars, strategy, list(n = 5, window = 3)))
})

test_that("a missing framework package is named with the way to install it", {
  expect_error(sweep_require(quote(sweep_backtest()), "vostrel.no.such.package"),
               "need the package vostrel.no.such.package; install it with install.packages",
               class = "vostrel_error_package")
})

test_that("a row that fails keeps the others and says which row and why", {
  picky <- function(ohlc, n) {
    if (n == 7) stop("no odd windows")
    sweep_test_strategy(ohlc, n)
  }
  grid <- list(n = c(5, 7, 10), stop_loss = c(0.01, 0.02))
  expect_warning(sw <- sweep_backtest(bars, picky, grid),
                 "2 of 6 parameter sets failed.*row 2 \\(n = 7, stop_loss = 0.01\\): no odd windows",
                 class = "vostrel_warning_sweep")
  bad <- sw$n == 7
  expect_true(all(is.na(sw$sharpe[bad])))
  expect_identical(sw$error[bad], rep("no odd windows", 2))
  expect_true(all(is.na(sw$error[!bad])))
  ok <- sweep_backtest(bars, sweep_test_strategy, list(n = c(5, 10), stop_loss = c(0.01, 0.02)))
  expect_identical(sort(sw$sharpe[!bad]), sort(ok$sharpe))

  # Errors of backtest() on a row, and levels set twice, count as failures too.
  expect_warning(sw <- sweep_backtest(bars, sweep_test_strategy, list(n = 5, stop_loss = c(0.01, -1))),
                 "row 2 .*`stop_loss` must be")
  expect_error(sweep_backtest(bars, function(ohlc, n) list(indicator = sweep_test_strategy(ohlc, n),
                                                            stop_loss = 0.01),
                              list(n = 5, stop_loss = c(0.01, 0.02)), tick_size = 0.01),
               "returned `stop_loss`, which is also a column of `grid`; set it in one place",
               class = "vostrel_error_sweep")
  expect_snapshot(error = TRUE, sweep_backtest(bars, function(ohlc, n) stop("broken"),
                                               list(n = c(5, 10))))
})

test_that("a random strategy is reproducible and independent of the chunking", {
  noisy <- function(ohlc, n) {
    ind <- sweep_test_strategy(ohlc, n)
    ind * (stats::runif(length(ind)) > 0.2)
  }
  grid <- list(n = c(5, 10), stop_loss = c(0.01, 0.02, NA))
  set.seed(42)
  a <- sweep_backtest(bars, noisy, grid)
  set.seed(42)
  b <- sweep_backtest(bars, noisy, grid, chunk_size = 1)
  expect_identical(a, b, ignore_attr = "call")
  set.seed(43)
  expect_false(identical(sweep_backtest(bars, noisy, grid)$sharpe, a$sharpe))
})

test_that("a sweep gives identical results sequentially and on two workers", {
  skip_on_cran()
  # Under valgrind R's long-double sums run in 64 bits, but the workers run
  # outside it, so their last bits differ.
  skip_if(nzchar(Sys.getenv("VOSTREL_VALGRIND")), "workers run outside valgrind")
  skip_if_not_installed("future")
  noisy <- function(ohlc, n) {
    ind <- sweep_test_average(ohlc$Close, n)
    ind <- ifelse(is.na(ind), 0, sign(ohlc$Close - ind))
    ind * (stats::runif(length(ind)) > 0.2)
  }
  # The helper lives in this file's environment; the workers must get it.
  grid <- list(n = c(5, 10, 20), stop_loss = c(0.01, NA), profit_target = c(0.02, NA))
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  set.seed(7)
  seq_result <- sweep_backtest(bars, noisy, grid)
  future::plan(future::multisession, workers = 2)
  set.seed(7)
  par_result <- sweep_backtest(bars, noisy, grid, chunk_size = 5)
  expect_identical(par_result, seq_result, ignore_attr = "call")
})

test_that("print, summary and plot", {
  grid <- list(n = c(5, 10, 20), stop_loss = c(0.01, 0.02, NA))
  sw <- sweep_backtest(bars, sweep_test_strategy, grid)
  expect_snapshot({
    print(sw, n = 4)
    summary(sw)
  })
  s <- summary(sw)
  expect_identical(s$by_parameter$n$sets, c(3L, 3L, 3L))
  expect_equal(s$by_parameter$n$best,
               vapply(c(5, 10, 20), function(v) max(sw$sharpe[sw$n == v]), 1))
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(sw))
  expect_invisible(plot(sw, params = "stop_loss", metric = "max_drawdown"))
  one <- sweep_backtest(bars, sweep_test_strategy, list(n = c(5, 10, 20)))
  expect_invisible(plot(one))
  expect_error(plot(sw, params = c("n", "x")), "`params` must be one or two of the parameters")
})
