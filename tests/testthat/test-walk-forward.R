bars <- do.call(make_bars, c(list(200, seed = 3), sweep_test_bars_args))
grid <- list(n = c(5, 10, 20), stop_loss = c(0.01, NA))

test_that("windows roll by `test` bars and the last test stretch is cut at the end", {
  wf <- walk_forward(bars, sweep_test_strategy, grid, train = 80, test = 45)
  w <- wf$windows
  expect_identical(w$train_start, c(1L, 46L, 91L))
  expect_identical(w$train_end, c(80L, 125L, 170L))
  expect_identical(w$test_start, c(81L, 126L, 171L))
  expect_identical(w$test_end, c(125L, 170L, 200L))
  expect_identical(w$test_from, bars$Date[w$test_start])
  expect_identical(wf$first_bar, 80L)
  bt <- wf$backtest
  expect_s3_class(bt, "vostrel_backtest")
  expect_identical(bt$n, 121L)
  expect_identical(bt$index, bars$Date[80:200])
  expect_identical(bt$returns[1], 0)
  expect_equal(bt$equity, cumprod(1 + bt$returns))
  # No trade crosses from one test stretch into the next, and each belongs
  # to the window whose stretch it lies in (bars counted from bar 80).
  lo <- w$test_start[bt$trades$Window] - 80L
  hi <- w$test_end[bt$trades$Window] - 79L
  expect_true(all(bt$trades$Entry >= lo & bt$trades$Exit <= hi))
})

test_that("a last test stretch shorter than half of `test` joins the one before it", {
  cases <- list(
    list(n = 200L, train = 80L, test = 50L, test_end = c(130L, 200L)),  # 20 bars left: merged
    list(n = 205L, train = 80L, test = 50L, test_end = c(130L, 180L, 205L)),  # 25: kept
    list(n = 100L, train = 80L, test = 50L, test_end = 100L)  # the only window stays
  )
  for (case in cases) {
    w <- walk_windows(case$n, case$train, case$test)
    expect_identical(w$test_end, case$test_end, info = case$n)
    expect_identical(w$test_start, w$train_end + 1L)
  }
  wf <- walk_forward(bars, sweep_test_strategy, grid, train = 80, test = 50)
  expect_identical(wf$windows$test_end, c(130L, 200L))
  expect_identical(wf$backtest$n, 121L)
})

test_that("each window chooses the best row of its own training sweep", {
  wf <- walk_forward(bars, sweep_test_strategy, grid, train = 80, test = 50,
                     metric = "total_return")
  for (k in seq_len(nrow(wf$windows))) {
    rows <- wf$windows$train_start[k]:wf$windows$train_end[k]
    sw <- sweep_backtest(bars[rows, ], sweep_test_strategy, grid, metric = "total_return")
    expect_identical(wf$windows$grid_row[k], as.integer(row.names(sw)[1]))
    expect_identical(wf$windows$n[k], sw$n[1])
    expect_identical(wf$windows$in_sample[k], sw$total_return[1])
  }
  expect_equal(wf$windows$out_of_sample,
               vapply(split(wf$backtest$returns[-1],
                            rep(1:2, c(50, 70))), function(r) prod(1 + r) - 1, 1),
               ignore_attr = TRUE)
})

test_that("a window's choice and trading never look at later bars", {
  # Scramble everything after the first test stretch: the first window
  # must come out the same.
  later <- bars
  rows <- 131:200
  later[rows, c("Open", "High", "Low", "Close")] <- later[rev(rows), c("Open", "High", "Low", "Close")] * 1.3
  a <- walk_forward(bars, sweep_test_strategy, grid, train = 80, test = 50)
  b <- walk_forward(later, sweep_test_strategy, grid, train = 80, test = 50)
  expect_identical(a$windows[1, ], b$windows[1, ])
  expect_identical(a$backtest$returns[1:51], b$backtest$returns[1:51])
  expect_false(identical(a$backtest$returns, b$backtest$returns))
})

test_that("a position open at the end of training is carried into the test stretch", {
  # Always long: every window holds one trade from the close of its last
  # training bar to the end of its test stretch, so the stitched returns are
  # those of buy and hold.
  wf <- walk_forward(bars, function(ohlc, n) rep(1, nrow(ohlc)), list(n = 1), train = 60, test = 70)
  tr <- wf$backtest$trades
  expect_identical(tr$Entry, c(1L, 71L))
  expect_identical(tr$Exit, c(71L, 141L))
  expect_equal(wf$backtest$returns[-1], bars$Close[61:200] / bars$Close[60:199] - 1)
})

test_that("a window without any value of the metric stays flat", {
  late <- function(ohlc, n) {
    if (nrow(ohlc) <= 80 && ohlc$Date[1] == bars$Date[1]) return(rep(0, nrow(ohlc)))
    sweep_test_strategy(ohlc, n)
  }
  w <- expect_warning(walk_forward(bars, late, list(n = c(5, 10)), train = 80, test = 60),
                      "window 1 \\(training bars 1 to 80\\), no parameter set has a value of sharpe",
                      class = "vostrel_warning_flat_window")
  expect_identical(w$window, 1L)
  wf <- suppressWarnings(walk_forward(bars, late, list(n = c(5, 10)), train = 80, test = 60))
  expect_true(is.na(wf$windows$grid_row[1]))
  expect_true(all(wf$backtest$returns[1:61] == 0))
  expect_false(is.na(wf$windows$grid_row[2]))
})

test_that("anchored windows train from the first bar on the same test stretches", {
  rolling <- walk_forward(bars, sweep_test_strategy, grid, train = 80, test = 45)
  wf <- walk_forward(bars, sweep_test_strategy, grid, train = 80, test = 45, anchored = TRUE,
                     metric = "total_return")
  w <- wf$windows
  expect_identical(w$train_start, c(1L, 1L, 1L))
  expect_identical(w$train_end, rolling$windows$train_end)
  expect_identical(w[c("test_start", "test_end")], rolling$windows[c("test_start", "test_end")])
  expect_true(wf$anchored)
  for (k in seq_len(nrow(w))) {
    sw <- sweep_backtest(bars[1:w$train_end[k], ], sweep_test_strategy, grid,
                         metric = "total_return")
    expect_identical(w$grid_row[k], as.integer(row.names(sw)[1]), info = k)
    expect_identical(wf$sweeps[[k]]$total_return, sw$total_return, info = k)
  }
  expect_match(capture.output(print(wf))[1], "anchored training \\(from bar 1, at first 80 bars\\)")
})

test_that("windows choose only sets that meet the constraints, or stay flat", {
  # Flat on the first training stretch only: no set trades there.
  late <- function(ohlc, n) {
    if (nrow(ohlc) <= 80 && ohlc$Date[1] == bars$Date[1]) return(rep(0, nrow(ohlc)))
    sweep_test_strategy(ohlc, n)
  }
  score <- function(s) s$total_return / s$max_drawdown
  need <- 4
  w <- expect_warning(
    wf <- walk_forward(bars, late, grid, train = 80, test = 60, metric = score,
                       constraints = list(trades = c(min = need))),
    "window 1 \\(training bars 1 to 80\\), no parameter set meets `constraints`.*test bars 81 to 140 stay flat",
    class = "vostrel_warning_flat_window")
  expect_identical(w$window, 1L)
  expect_true(is.na(wf$windows$grid_row[1]))
  expect_true(all(wf$backtest$returns[1:61] == 0))
  expect_false(any(wf$backtest$trades$Window == 1L))
  chosen <- wf$windows$grid_row[-1]
  for (k in seq_along(chosen)) {
    sw <- wf$sweeps[[k + 1]]
    at <- which(row.names(sw) == chosen[k])
    # The chosen set traded enough, and no set that did has a better objective.
    expect_gte(sw$trades[at], need)
    expect_identical(sw$objective[at], max(sw$objective[sw$trades >= need]))
  }
  # The figures out of sample are the objective's too.
  expect_true(is.double(wf$windows$out_of_sample) && !is.na(wf$windows$out_of_sample[2]))
  expect_identical(summary(wf)$stitched, score(backtest_stats(wf$backtest)))
})

test_that("bad window lengths and grids are reported by name", {
  s <- sweep_test_strategy
  expect_error(walk_forward(bars, s, grid, train = 200, test = 10),
               "`train` must be fewer bars than `ohlc` has \\(200\\)", class = "vostrel_error_argument")
  expect_error(walk_forward(bars, s, grid, train = 150, test = 60),
               "`test` must be at most the bars of `ohlc` after the first training stretch \\(50",
               class = "vostrel_error_argument")
  expect_error(walk_forward(bars, s, grid, train = 1, test = 10), "`train` must be one whole number of at least 2")
  expect_error(walk_forward(bars, s, grid, train = 50, test = 0), "`test` must be one whole number of at least 1")
  expect_error(walk_forward(bars, s, list(n = 5, relative = c(TRUE, FALSE)), train = 50, test = 50),
               "`grid` must be one value of `relative`")
  expect_error(walk_forward(bars, s, list(window = 5), train = 50, test = 50), "\"window\"")
  failing <- function(ohlc, n) stop("no data")
  expect_snapshot(show_error(walk_forward(bars, failing, list(n = 5), train = 100, test = 50)))
})

test_that("print, summary and plot", {
  wf <- walk_forward(bars, sweep_test_strategy, grid, train = 80, test = 50)
  expect_snapshot({
    print(wf)
    summary(wf)
  })
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(wf))
})

test_that("the parts a user takes from a walk-forward test keep their methods", {
  wf <- walk_forward(bars, sweep_test_strategy, grid, train = 80, test = 50)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  report <- function(x) {
    path <- tempfile(fileext = ".html")
    on.exit(unlink(path))
    backtest_report(x, path)
  }
  # The windows are a plain table; each window's training sweep is a sweep
  # and the stitched test a backtest, with all of their methods, also when
  # cut down.
  cases <- list(
    list("windows", head(wf$windows, 2), "data.frame",
         list(print = print, summary = summary)),
    list("windows' columns", wf$windows[1:2, c("window", "n")], "data.frame",
         list(print = print, summary = summary)),
    list("a window's sweep", wf$sweeps[[2]][1:3, ], "vostrel_sweep",
         list(print = print, summary = function(x) print(summary(x)), plot = plot,
              report = report)),
    list("a window's sweep, columns", wf$sweeps[[2]][1:2, 1:4], "data.frame",
         list(print = print, summary = summary)),
    list("the stitched backtest", wf$backtest, "vostrel_backtest",
         list(print = print, summary = function(x) print(summary(x)), plot = plot,
              report = report))
  )
  problems <- character()
  for (case in cases) {
    x <- case[[2]]
    expect_identical(class(x)[1], case[[3]], info = case[[1]])
    problems <- c(problems, method_problems(x, case[[4]], case[[1]]))
  }
  expect_identical(problems, character())
  expect_identical(as.data.frame(wf), wf$windows)
})

test_that("the stitched backtest counts the windows' cancelled orders and sums their financing", {
  orders <- walk_forward(bars, sweep_test_strategy, list(n = c(5, 10)), train = 80, test = 45,
                         entry_order = "limit", entry_offset = 0.005, borrow_rate = 0.2,
                         cash_rate = 0.1, size = 2)
  bt <- orders$backtest
  # Each window's test stretch, played again on its own: the strategy with
  # the chosen `n` on the window's bars, flat up to its last training bar.
  w <- orders$windows
  cancelled <- 0L
  for (k in seq_len(nrow(w))) {
    sub <- bars[w$train_start[k]:w$test_end[k], ]
    ind <- sweep_test_strategy(sub, w$n[k])
    ind[seq_len(w$train_end[k] - w$train_start[k])] <- 0
    cancelled <- cancelled + backtest(sub, ind, entry_order = "limit", entry_offset = 0.005,
                                      borrow_rate = 0.2, cash_rate = 0.1, size = 2)$cancelled
  }
  expect_gt(cancelled, 0L)
  expect_identical(bt$cancelled, cancelled)
  # Without interest on cash, all financing is paid by the trades (on the
  # cash borrowed for twice the equity).
  expect_gt(bt$financing, 0)
  expect_equal(bt$financing, sum(bt$trades$Financing), tolerance = 1e-12)
  expect_equal(backtest_stats(bt)$financing, bt$financing)
  # A flat account earning 10 % a year on its cash: each window earns on
  # the cash it holds at its last training bar, over its test bars only.
  flat <- walk_forward(bars, function(ohlc, n) double(nrow(ohlc)), list(n = 1), train = 80,
                       test = 45, cash_rate = 0.1, cash_interest = TRUE, capital = 1000)
  earned <- 0
  for (k in seq_len(nrow(w))) {
    growth <- 1 + 0.1 * as.numeric(diff(bars$Date[w$train_start[k]:w$test_end[k]])) / 365
    first <- w$train_end[k] - w$train_start[k]  # growth[first] is the first test bar's
    held <- 1000 * prod(growth[seq_len(first - 1L)])
    earned <- earned + held * (prod(growth[first:length(growth)]) - 1)
  }
  expect_equal(flat$backtest$financing, -earned, tolerance = 1e-9)
  # No rate, no financing; no orders, none cancelled.
  plain <- walk_forward(bars, sweep_test_strategy, grid, train = 80, test = 45)
  expect_null(plain$backtest$financing)
  expect_identical(plain$backtest$cancelled, 0L)
})
