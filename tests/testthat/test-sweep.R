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

test_that("an objective function and constraints choose among the sets that qualify", {
  grid <- expand.grid(n = c(5, 10, 20, 40), stop_loss = c(0.01, NA))
  ref <- sweep_reference(bars, sweep_test_strategy, grid)
  score <- function(s) s$total_return - 2 * s$max_drawdown
  # More trades than the best set made: the best set fails.
  fewest <- ref$trades[which.max(score(ref))] + 1
  cases <- list(
    list(constraints = NULL, qualify = rep(TRUE, nrow(grid))),
    list(constraints = list(trades = c(min = fewest)), qualify = ref$trades >= fewest),
    list(constraints = function(s) s$trades >= fewest, qualify = ref$trades >= fewest),
    list(constraints = list(trades = c(max = 30), max_drawdown = c(min = 0.1, max = 0.15)),
         qualify = ref$trades <= 30 & ref$max_drawdown >= 0.1 & ref$max_drawdown <= 0.15)
  )
  for (case in cases) {
    sw <- sweep_backtest(bars, sweep_test_strategy, grid, metric = score,
                         constraints = case$constraints)
    rows <- as.integer(row.names(sw))
    info <- deparse(case$constraints)
    expect_identical(attr(sw, "metric"), "objective", info = info)
    expect_identical(sw$objective, score(ref)[rows], info = info)
    # The sets that qualify first, each part best first by the objective.
    q <- case$qualify[rows]
    expect_identical(q, sort(q, decreasing = TRUE), info = info)
    expect_false(is.unsorted(rev(sw$objective[q])), info = info)
    expect_false(is.unsorted(rev(sw$objective[!q])), info = info)
    if (is.null(case$constraints)) {
      expect_null(sw$feasible)
    } else {
      expect_identical(sw$feasible, q, info = info)
      # The best set overall fails, so the first row is another one.
      expect_true(any(q) && !case$qualify[which.max(score(ref))], info = info)
      expect_identical(row.names(summary(sw)$best), row.names(sw)[1], info = info)
    }
  }
  # A statistic named as the metric keeps its direction under constraints.
  dd <- sweep_backtest(bars, sweep_test_strategy, grid, metric = "max_drawdown",
                       constraints = list(trades = c(min = fewest)))
  expect_true(all(dd$trades[dd$feasible] >= fewest))
  expect_false(is.unsorted(dd$max_drawdown[dd$feasible]))
  expect_match(capture.output(print(dd))[1], "sorted by max_drawdown")
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  sw <- sweep_backtest(bars, sweep_test_strategy, grid, metric = score)
  expect_identical(attr(plot(sw), "plot_data")$type, "heatmap")
  # A statistic that is NA fails its bound: a flat set has no Sharpe ratio.
  maybe_flat <- function(ohlc, n) if (n > 30) rep(0, nrow(ohlc)) else sweep_test_strategy(ohlc, n)
  na <- sweep_backtest(bars, maybe_flat, list(n = c(40, 5)), metric = "total_return",
                       constraints = list(sharpe = c(min = -Inf)))
  expect_identical(na$feasible, c(TRUE, FALSE))
  expect_identical(row.names(na), c("2", "1"))
})

test_that("bad objectives and constraints are reported by name", {
  s <- sweep_test_strategy
  g <- list(n = c(5, 10))
  cases <- list(
    list(quote(sweep_backtest(bars, s, g, metric = function(x) 1:3)), "metric",
         "`metric` must be a function that gives one number per row of the statistics \\(2\\)"),
    list(quote(sweep_backtest(bars, s, g, metric = function(x) x$trades > 3)), "metric",
         "one number per row"),
    list(quote(sweep_backtest(bars, s, g, metric = function(x) stop("no omega"))), "metric",
         "`metric` failed on the statistics of the parameter sets: no omega"),
    list(quote(sweep_backtest(bars, s, g, constraints = "trades")), "constraints",
         "`constraints` must be NULL, a function of the statistics or a named list"),
    list(quote(sweep_backtest(bars, s, g, constraints = list(c(min = 3)))), "constraints",
         "not all named once"),
    list(quote(sweep_backtest(bars, s, g, constraints = list(omega = c(min = 3)))), "constraints",
         "named by columns of backtest_stats\\(\\) .* not a list with the element \"omega\""),
    list(quote(sweep_backtest(bars, s, g, constraints = list(trades = 20))), "constraints$trades",
         "`constraints\\$trades` must be bounds `c\\(min = \\)`"),
    list(quote(sweep_backtest(bars, s, g, constraints = list(trades = c(min = 5, max = 2)))),
         "constraints$trades", "min at most max"),
    list(quote(sweep_backtest(bars, s, g, constraints = list(trades = c(least = 5)))),
         "constraints$trades", "bounds"),
    list(quote(sweep_backtest(bars, s, g, constraints = function(x) x$trades)), "constraints",
         "`constraints` must be a function that gives TRUE or FALSE per row"),
    list(quote(walk_forward(bars, s, g, train = 100, test = 100, anchored = NA)), "anchored",
         "`anchored` must be TRUE or FALSE")
  )
  for (case in cases) {
    e <- expect_error(eval(case[[1]]), case[[3]], class = "vostrel_error_argument",
                      info = deparse(case[[1]]))
    expect_identical(e$argument, case[[2]], info = deparse(case[[1]]))
  }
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
  expect_snapshot(show_error(sweep_backtest(bars, strategy, list(n = 5, window = 3))))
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
  expect_snapshot(show_error(sweep_backtest(bars, function(ohlc, n) stop("broken"),
                                            list(n = c(5, 10)))))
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

test_that("a selection of rows or columns stays a sweep while it can, else a data frame", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  sw <- sweep_backtest(bars, sweep_test_strategy, list(n = c(5, 10, 20), stop_loss = c(0.01, NA)))
  params <- c("n", "stop_loss")
  report <- function(x) {
    path <- tempfile(fileext = ".html")
    on.exit(unlink(path))
    backtest_report(x, path)
  }
  sweep_methods <- list(print = print, summary = function(x) print(summary(x)),
                        plot = plot, as.data.frame = as.data.frame, report = report)
  frame_methods <- list(print = print, summary = summary, as.data.frame = as.data.frame)
  cases <- list(
    list("head()", head(sw), "vostrel_sweep"),
    list("head(, 1)", head(sw, 1), "vostrel_sweep"),
    list("rows", sw[1:2, ], "vostrel_sweep"),
    list("no rows", sw[0, ], "vostrel_sweep"),
    list("rows by a condition", sw[sw$n == 10, ], "vostrel_sweep"),
    list("reordered", sw[order(sw$n), ], "vostrel_sweep"),
    list("parameters and metric", sw[, c(params, "sharpe")], "vostrel_sweep"),
    list("columns", sw[, 1:4], "data.frame"),
    list("rows and columns", sw[1:2, 1:4], "data.frame"),
    list("without the metric", sw[setdiff(names(sw), "sharpe")], "data.frame")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  problems <- character()
  for (case in cases) {
    x <- case[[2]]
    expect_identical(class(x), c(if (case[[3]] == "vostrel_sweep") "vostrel_sweep", "data.frame"),
                     info = case[[1]])
    methods <- if (inherits(x, "vostrel_sweep")) sweep_methods else frame_methods
    problems <- c(problems, method_problems(x, methods, case[[1]]))
    if (case[[3]] == "data.frame") expect_null(attr(x, "metric"), info = case[[1]])
  }
  expect_identical(problems, character())

  # Reordered rows: the summary still finds the best set, and print no
  # longer calls the rows sorted.
  mixed <- sw[order(sw$n), ]
  expect_identical(row.names(summary(mixed)$best), row.names(sw)[1])
  expect_match(capture.output(print(mixed))[1], "rows in the order selected", fixed = TRUE)
  expect_match(capture.output(print(sw[2:3, ]))[1], "sorted by sharpe", fixed = TRUE)
  expect_identical(nrow(summary(sw[0, ])$best), 0L)
})

test_that("the native batch gives exactly backtest() and backtest_stats() on a random grid", {
  # Every setting the batch takes varies at random, with strategy parameters
  # and a holding-time cap that split the rows into several trade lists. The
  # row-by-row path is blocked, so every figure must come from the batch.
  set.seed(11)
  k <- 60
  pick <- function(...) sample(c(...), k, replace = TRUE)
  maybe <- function(lo, hi) ifelse(stats::runif(k) < 0.25, NA, stats::runif(k, lo, hi))
  sizing <- data.frame(size_type = c("equity", "equity", "value", "units"),
                       size = c(1, 0.5, 5000, 20))
  grid <- data.frame(
    n = pick(5, 12), short = pick(FALSE, TRUE),
    stop_loss = maybe(0.005, 0.04), stop_trailing = maybe(0.005, 0.04),
    profit_target = maybe(0.01, 0.08), max_duration = pick(0L, 3L, 15L),
    tick_size = pick(0, 0.01), max_long = pick(-1, 6), entry = pick("close", "next_open"),
    commission = pick(0, 1e-3), commission_fixed = pick(0, 2), slippage = pick(0, 5e-4),
    capital = pick(1e4, 2.5e4), whole_units = pick(FALSE, TRUE), relative = pick(TRUE, FALSE),
    sizing[sample(nrow(sizing), k, replace = TRUE), ], row.names = NULL
  )
  expect_sweep_on_batch(bars, sweep_test_strategy, grid,
                        function(row) sweep_test_strategy(bars, row$n, row$short))
})

test_that("sets whose statistics one thread takes side by side keep their own figures", {
  # One thread takes a few sets at a time and sums their bars side by side:
  # 11 sets go in groups of 3, 3, 3 and 2. A trade of 40 bars every 150
  # leaves flat stretches long enough to be summed in closed form, and the
  # stops end trades on different bars, so the sets of a group reach their
  # flat stretches at different bars; a limit order far below the close
  # never fills, which leaves a set without trades.
  long_bars <- do.call(make_bars, c(list(900, seed = 3), sweep_test_bars_args))
  every_150 <- function(ohlc) {
    bar <- seq_len(nrow(ohlc)) - 1L
    as.numeric(bar >= 10L & bar %% 150L < 40L)
  }
  grid <- data.frame(
    stop_loss = c(NA, 0.002, 0.005, 0.01, NA, 0.003, 0.02, NA, 0.004, 0.001, NA),
    stop_trailing = c(0.01, NA, 0.004, NA, 0.002, NA, NA, 0.006, 0.003, NA, NA),
    entry_order = c(rep("market", 10), "limit"),
    entry_offset = c(rep(0, 10), 0.5),
    relative = c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE, TRUE, TRUE, FALSE, TRUE, TRUE)
  )
  old <- options(vostrel.threads = 1L)
  on.exit(options(old))
  expect_sweep_on_batch(long_bars, every_150, grid, function(row) every_150(long_bars),
                        tick_size = 0.01)
})

test_that("the batch gives the same figures on one thread and on four", {
  # 600 sets in one trade list: several native calls, each shared by the
  # threads (the option is capped by the cores, so a 2-core machine runs 2).
  grid <- list(stop_trailing = seq(0.004, 0.04, length.out = 30),
               profit_target = c(seq(0.01, 0.1, length.out = 19), NA))
  run <- function(threads) {
    old <- options(vostrel.threads = threads)
    on.exit(options(old))
    sweep_backtest(bars, sweep_test_strategy, grid, tick_size = 0.01, commission = 1e-3)
  }
  expect_identical(run(4), run(1))
})

test_that("the progress bar moves once per native call of level sets", {
  skip_if_not_installed("progressr")
  seen <- new.env()
  seen$steps <- integer()
  handler <- function(...) {
    progressr::make_progression_handler("vostrel_test", reporter = list(
      update = function(config, state, progression, ...) seen$steps <- c(seen$steps, state$step)
    ), intrusiveness = 0, ...)
  }
  old <- options(vostrel.threads = 1)
  on.exit(options(old), add = TRUE)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  # A call takes as many sets as make its work in bars x sets: 250 sets of
  # 2e5 bars on one thread, whatever the number of sets.
  long <- do.call(make_bars, c(list(2e5, seed = 3), sweep_test_bars_args))
  expect_identical(vostrel:::sweep_batch_piece(1L, nrow(long)), 250)
  progressr::with_progress(
    sweep_backtest(long, sweep_test_strategy, list(stop_loss = seq(0.001, 0.06, length.out = 600))),
    handlers = handler, enable = TRUE
  )
  expect_equal(unique(seen$steps), c(250, 500, 600))
})

test_that("the thread setting: bad options are named, the cores cap it", {
  keep <- options(vostrel.threads = NULL)
  on.exit(options(keep), add = TRUE)
  cores <- vostrel_threads()
  expect_gte(cores, 1L)
  for (bad in list(0, 1.5, "2", TRUE, NA, c(2, 3), Inf, 1e10, 1025)) {
    options(vostrel.threads = bad)
    err <- expect_error(sweep_backtest(bars, sweep_test_strategy, list(n = 5)),
                        "`options\\(vostrel.threads\\)` must be one whole number from 1 to 1024, not",
                        class = "vostrel_error_argument", info = deparse(bad))
    expect_match(conditionMessage(err), vostrel:::describe(bad), fixed = TRUE)
    expect_error(vostrel_threads(), class = "vostrel_error_argument")
  }
  options(vostrel.threads = 1000)
  expect_identical(vostrel_threads(), cores)
  expect_identical(vostrel_threads(NA), 1000)
  expect_null(getOption("vostrel.threads"))
  expect_identical(vostrel_threads(1), NULL)
  expect_identical(vostrel_threads(), 1L)
  expect_identical(vostrel_threads(NA), 1L)

  limit <- Sys.getenv("OMP_THREAD_LIMIT", NA)
  on.exit(if (is.na(limit)) Sys.unsetenv("OMP_THREAD_LIMIT") else
    Sys.setenv(OMP_THREAD_LIMIT = limit), add = TRUE)
  Sys.setenv(OMP_THREAD_LIMIT = "1")
  expect_identical(vostrel_threads(), 1L)
  expect_error(vostrel_threads(2), "from 1 to the 1 available cores, not 2",
               class = "vostrel_error_argument")
})

test_that("outside a Slurm job the cores are counted without asking Slurm's scontrol", {
  skip_on_os("windows")
  # A Slurm client without a cluster: scontrol is on the path and fails.
  dir <- tempfile("scontrol")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  writeLines(c("#!/bin/sh", "echo called >> \"$(dirname \"$0\")/calls\"", "exit 1"),
             file.path(dir, "scontrol"))
  Sys.chmod(file.path(dir, "scontrol"), "755")
  script <- file.path(dir, "count.R")
  writeLines("cat(vostrel::vostrel_threads(), '\\n')", script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                 stdout = TRUE, stderr = TRUE,
                 env = c(paste0("PATH=", dir, ":", Sys.getenv("PATH")),
                         paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                         "SLURM_JOB_ID="))
  expect_false(any(grepl("scontrol|Warning", out)), info = paste(out, collapse = "\n"))
  expect_false(file.exists(file.path(dir, "calls")))
  expect_identical(as.integer(trimws(out[length(out)])), vostrel:::threads_available())
})
