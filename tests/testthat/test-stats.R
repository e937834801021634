test_that("return figures match PerformanceAnalytics on the same returns", {
  skip_if_not_installed("PerformanceAnalytics")
  skip_if_not_installed("xts")
  set.seed(7)
  n <- 600
  r <- ifelse(stats::runif(n) < 0.4, 0, stats::rnorm(n, 4e-4, 0.012))
  dates <- seq(as.Date("2020-01-01"), by = "day", length.out = n)
  rx <- xts::xts(r, dates)
  s <- backtest_stats(fake_backtest(r, index = dates, periods_per_year = 252))

  # maxDrawdown compounds the returns (geometric = TRUE), as relative mode does.
  expect_equal(s$max_drawdown, PerformanceAnalytics::maxDrawdown(rx), ignore_attr = TRUE)
  # annual_return is the compounded rate ...
  expect_equal(s$annual_return,
               PerformanceAnalytics::Return.annualized(rx, scale = 252, geometric = TRUE),
               ignore_attr = TRUE)
  expect_equal(s$annual_volatility,
               PerformanceAnalytics::StdDev.annualized(rx, scale = 252), ignore_attr = TRUE)
  # ... while the Sharpe ratio is the arithmetic one, mean over sd.
  expect_equal(s$sharpe,
               PerformanceAnalytics::SharpeRatio.annualized(rx, Rf = 0, scale = 252,
                                                            geometric = FALSE),
               ignore_attr = TRUE)
  expect_equal(s$total_return, prod(1 + r) - 1)
})

test_that("trade figures come from the gains and bars held", {
  tr <- data.frame(Entry = c(2L, 6L, 9L, 12L, 15L), Exit = c(4L, 9L, 10L, 15L, 19L),
                   Position = c(1L, -1L, 1L, 1L, -1L),
                   Gain = c(0.10, -0.05, 0.02, -0.01, 0),
                   MAE = c(-0.01, -0.06, 0, -0.02, -0.01),
                   MFE = c(0.12, 0.01, 0.03, 0, 0.02), Reason = c(10L, 6L, 0L, 7L, 13L))
  tr$Bars <- tr$Exit - tr$Entry
  s <- backtest_stats(fake_backtest(rep(0, 20), tr))
  expect_identical(names(s), stat_names)
  expect_identical(nrow(s), 1L)
  expect_equal(unlist(s[c("trades", "long_trades", "short_trades")]),
               c(trades = 5, long_trades = 3, short_trades = 2))
  expect_equal(s$win_rate, 2 / 5)                    # a gain of 0 is no win
  expect_equal(s$avg_gain, 0.06 / 5)
  expect_equal(s$median_gain, 0)
  expect_equal(s$profit_factor, 0.12 / 0.06)
  expect_equal(s$exposure, (2 + 3 + 1 + 3 + 4) / 20)
  expect_equal(s$avg_bars, 13 / 5)

  only_wins <- tr[tr$Gain > 0, ]
  expect_identical(backtest_stats(fake_backtest(rep(0, 20), only_wins))$profit_factor, Inf)
})

test_that("without bar times the figures are per bar", {
  r <- c(0, 0.01, -0.02, 0.015, 0, 0.005)
  s <- backtest_stats(fake_backtest(r))
  expect_identical(s$annual_return, NA_real_)
  expect_identical(s$annual_volatility, NA_real_)
  expect_equal(s$sharpe, mean(r) / sd(r))
  expect_equal(s$max_drawdown, 0.02)
})

test_that("absolute mode gives figures in price units", {
  r <- c(0, 2, -3, -1, 4, 0.5)
  s <- backtest_stats(fake_backtest(r, relative = FALSE, periods_per_year = 12))
  expect_equal(s$total_return, 2.5)
  expect_equal(s$annual_return, mean(r) * 12)
  expect_equal(s$annual_volatility, sd(r) * sqrt(12))
  expect_equal(s$max_drawdown, 4)                    # from 2 down to -2
  expect_equal(s$sharpe, mean(r) / sd(r) * sqrt(12))
})

test_that("no trades and no bars give NA, not errors", {
  s <- backtest_stats(fake_backtest(rep(0, 10)))
  expect_identical(s$trades, 0L)
  expect_true(all(is.na(unlist(s[c("win_rate", "avg_gain", "median_gain",
                                   "profit_factor", "avg_bars", "sharpe")]))))
  expect_identical(s$max_drawdown, 0)
  expect_identical(s$exposure, 0)
  empty <- backtest_stats(fake_backtest(double()))
  expect_true(is.na(empty$total_return) && is.na(empty$max_drawdown))
  expect_error(backtest_stats(list()), class = "vostrel_error_argument")
})

test_that("bars per year are read from the spacing of the times", {
  skip_if_not_installed("zoo")
  days <- seq(as.Date("2021-01-04"), by = "day", length.out = 70)
  weekdays_only <- days[!format(days, "%u") %in% c("6", "7")]
  utc <- function(...) as.POSIXct(..., tz = "UTC")
  session <- function(step, bars, ndays = 5) {
    do.call(c, lapply(0:(ndays - 1), function(d) {
      utc("2021-03-01 14:30") + d * 86400 + step * (0:(bars - 1))
    }))
  }
  cases <- list(
    list(weekdays_only, 252),
    list(seq(as.Date("2021-01-04"), by = "week", length.out = 30), 52),
    list(seq(as.Date("2021-01-01"), by = "month", length.out = 30), 12),
    list(seq(as.Date("2001-01-01"), by = "quarter", length.out = 30), 4),
    list(seq(as.Date("2001-01-01"), by = "year", length.out = 10), 1),
    list(utc(weekdays_only), 252),                   # daily bars stamped midnight
    list(days, 365),                                 # every day of the week (crypto)
    list(utc("2021-01-04") + 86400 * 0:40, 365),
    list(c(weekdays_only[1:20], as.Date("2021-02-06"), weekdays_only[21:40]), 252),  # one Saturday
    list(session(300, 78), 252 * 78),                # five-minute bars, 6.5 h sessions
    list(utc("2021-01-04") + 3600 * 0:200, 365 * 24),  # hourly bars round the clock
    list(zoo::as.yearmon(2001 + 0:30 / 12), 12),
    list(1:100, NULL),
    list(NULL, NULL)
  )
  cases <- lapply(cases, setNames, c("index", "periods"))
  for (case in cases) {
    expect_identical(backtest_periods_per_year(case$index), case$periods)
  }
})

test_that("the deepest drawdown is dated from peak to recovery", {
  dd <- c(0, -0.1, 0, -0.05, -0.2, -0.1, 0, -0.01)
  expect_identical(stats_drawdown_span(dd), c(peak = 3L, trough = 5L, recovery = 7L))
  expect_identical(stats_drawdown_span(c(0, -0.1, -0.2))[["recovery"]], NA_integer_)
  expect_true(all(is.na(stats_drawdown_span(c(0, 0)))))
})

test_that("every figure with a PerformanceAnalytics counterpart equals it", {
  skip_if_not_installed("PerformanceAnalytics")
  skip_if_not_installed("xts")
  df <- make_bars(500, seed = 5, dates = as.Date("2021-01-04"), shape = "data.frame")
  bars <- xts::xts(as.matrix(df[c("Open", "High", "Low", "Close")]), df$Date)
  ind <- rep(c(0, 1, 1, 1, 1, 0, -1, -1, -1, 0), length.out = nrow(bars))
  bt <- backtest(bars, ind, stop_trailing = 0.02, commission = 5e-4)
  r <- bt$returns
  b <- bt$benchmark$returns
  p <- bt$periods_per_year
  rf_rate <- 0.03
  f <- (1 + rf_rate)^(1 / p) - 1
  pa <- asNamespace("PerformanceAnalytics")
  # figure, the statistics it is read from, and the PerformanceAnalytics call.
  cases <- list(
    list("total_return", backtest_stats(bt), quote(Return.cumulative(r, geometric = TRUE))),
    list("annual_return", backtest_stats(bt), quote(Return.annualized(r, scale = p))),
    list("annual_volatility", backtest_stats(bt), quote(StdDev.annualized(r, scale = p))),
    list("sharpe", backtest_stats(bt),
         quote(SharpeRatio.annualized(r, Rf = 0, scale = p, geometric = FALSE))),
    list("sharpe", backtest_stats(bt, risk_free = rf_rate),
         quote(SharpeRatio.annualized(r, Rf = f, scale = p, geometric = FALSE))),
    list("sortino", backtest_stats(bt), quote(SortinoRatio(r, MAR = 0) * sqrt(p))),
    list("sortino", backtest_stats(bt, risk_free = rf_rate),
         quote(SortinoRatio(r, MAR = f) * sqrt(p))),
    list("max_drawdown", backtest_stats(bt), quote(maxDrawdown(r))),
    list("calmar", backtest_stats(bt), quote(CalmarRatio(r, scale = p))),
    list("ulcer_index", backtest_stats(bt), quote(UlcerIndex(r))),
    list("beta", benchmark_stats(bt), quote(CAPM.beta(r, b, Rf = 0))),
    list("beta", benchmark_stats(bt, risk_free = rf_rate), quote(CAPM.beta(r, b, Rf = f))),
    list("alpha", benchmark_stats(bt), quote(CAPM.alpha(r, b, Rf = 0) * p)),
    list("alpha", benchmark_stats(bt, risk_free = rf_rate), quote(CAPM.alpha(r, b, Rf = f) * p)),
    list("tracking_error", benchmark_stats(bt), quote(TrackingError(r, b, scale = p))),
    list("information_ratio", benchmark_stats(bt), quote(InformationRatio(r, b, scale = p)))
  )
  for (case in cases) {
    expected <- as.numeric(eval(case[[3]], list(r = r, b = b, p = p, f = f), pa))
    expect_equal(case[[2]][[case[[1]]]], expected, tolerance = 1e-10,
                 label = paste(case[[1]], deparse(case[[3]])))
  }
})

# NA, as R's missing value, and not the NaN of a failed power.
expect_missing <- function(x) expect_true(is.na(x) && !is.nan(x), label = deparse(substitute(x)))

test_that("a final equity of 0 or less has no annual return", {
  # the equity goes 1.1, -0.55 and stays: no compounded rate leads there
  r <- c(0.1, -1.5, 0, 0)
  s <- backtest_stats(fake_backtest(r, periods_per_year = 252))
  expect_equal(s$total_return, prod(1 + r) - 1)
  expect_missing(s$annual_return)
  expect_missing(s$calmar)
  expect_equal(s$annual_volatility, sd(r) * sqrt(252))
  expect_equal(s$sharpe, mean(r) / sd(r) * sqrt(252))
  # to exactly 0 as well, and over a number of bars that makes the power fail
  expect_missing(backtest_stats(fake_backtest(c(0.1, -1, 0), periods_per_year = 252))$annual_return)
  expect_missing(backtest_stats(fake_backtest(c(0.1, -1.5, 0), periods_per_year = 252))$annual_return)
})

test_that("the batch of level sets gives a ruined account the figures of backtest_stats()", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  bars <- make_bars(200, 3, volatility = 0.04, shape = "data.frame",
                    dates = as.Date("2021-01-01"))
  # short from bar n + 1 to the end
  strategy <- function(ohlc, n = 5) -as.numeric(seq_len(nrow(ohlc)) > n)
  # 40x is ruined: by a stop that fills past 0, or liquidated without a stop
  grid <- expand.grid(size = c(1, 40), commission = c(0, 1e-3), stop_loss = c(0.05, NA))
  sw <- sweep_backtest(bars, strategy, grid)
  reasons <- integer()
  ref <- do.call(rbind, lapply(seq_len(nrow(grid)), function(i) {
    bt <- backtest(bars, strategy(bars), stop_loss = grid$stop_loss[i], size = grid$size[i],
                   commission = grid$commission[i])
    reasons <<- c(reasons, bt$trades$Reason)
    backtest_stats(bt)
  }))
  expect_identical(sweep_in_grid_order(sw), ref)
  expect_true(14L %in% reasons)
  for (a in ref$annual_return[grid$size == 40]) expect_missing(a)
})

test_that("the batch of level sets gives bars with a missing close the figures of backtest_stats()", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  bars <- make_bars(40, 3, shape = "data.frame", dates = as.Date("2021-01-01"))
  # a missing close inside the trade, and a close of 0 at the entry
  bars$Close[15] <- NA
  bars$Close[11] <- 0
  strategy <- function(ohlc, side = 1) side * as.numeric(seq_len(nrow(ohlc)) %in% 11:30)
  cases <- list(list(side = 1, size_type = "units", entry = "close"),
                list(side = -1, size_type = "equity", entry = "next_open"))
  for (case in cases) {
    sw <- sweep_backtest(bars, strategy, data.frame(side = case$side), relative = FALSE,
                         check_bars = FALSE, size_type = case$size_type, entry = case$entry)
    bt <- backtest(bars, strategy(bars, case$side), relative = FALSE, check_bars = FALSE,
                   size_type = case$size_type, entry = case$entry)
    ref <- backtest_stats(bt)
    expect_identical(sweep_in_grid_order(sw), ref, label = case$size_type)
    # the drawdown is missing on the bar without a close: no figure guesses around it
    expect_missing(ref$max_drawdown)
    expect_missing(ref$longest_drawdown_bars)
  }
})

test_that("the batch of level sets adds long flat stretches as backtest_stats() adds their bars", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  # A 10-bar trade every 400 bars: flat stretches of some 390 bars, at a
  # peak and below one, which the batch adds in closed form and
  # backtest_stats() bar by bar.
  bars <- make_bars(6000, 11, volatility = 0.01, shape = "data.frame",
                    dates = as.Date("2001-01-01"))
  strategy <- function(ohlc, side = 1) {
    bar <- seq_len(nrow(ohlc)) - 1L
    side * ifelse(bar %% 400L < 10L, ifelse((bar %/% 400L) %% 2L == 0L, 1, -1), 0)
  }
  grid <- expand.grid(side = c(1, -1), stop_loss = c(0.01, NA), relative = c(TRUE, FALSE))
  sw <- sweep_backtest(bars, strategy, grid, commission = 1e-3)
  ref <- do.call(rbind, lapply(seq_len(nrow(grid)), function(i) {
    backtest_stats(backtest(bars, strategy(bars, grid$side[i]), stop_loss = grid$stop_loss[i],
                            relative = grid$relative[i], commission = 1e-3))
  }))
  expect_identical(sweep_in_grid_order(sw), ref)
})

test_that("long flat stretches give the figures of R's own sums, to the bit", {
  # Flat stretches of up to 3000 bars between stretches of trading, below a
  # peak and at it: every sum adds the same term thousands of times in a
  # row, and each figure is R's own function of the series to the bit.
  for (case in list(list(seed = 1, relative = TRUE), list(seed = 2, relative = FALSE),
                    list(seed = 3, relative = TRUE))) {
    set.seed(case$seed)
    runs <- sample(c(1:5, 60:80, 500:3000), 40, replace = TRUE)
    busy <- rbinom(40, 1, 0.5) == 1
    r <- unlist(Map(function(len, b) {
      if (b) stats::rnorm(len, 1e-4, if (case$relative) 0.01 else 0.7) else numeric(len)
    }, runs, busy))
    n <- length(r)
    bt <- fake_backtest(r, relative = case$relative, periods_per_year = 252)
    s <- backtest_stats(bt)
    dd <- bt$drawdown
    expect_identical(s$sharpe, mean(r) / sd(r) * sqrt(252), label = case$seed)
    expect_identical(s$annual_volatility, sd(r) * sqrt(252), label = case$seed)
    expect_identical(s$sortino, mean(r) / sqrt(sum(pmin(r, 0)^2) / n) * sqrt(252),
                     label = case$seed)
    expect_identical(s$ulcer_index, sqrt(sum(dd^2) / n), label = case$seed)
    expect_identical(s$max_drawdown, 0 - min(dd), label = case$seed)
    below <- rle(dd < 0)
    expect_identical(s$longest_drawdown_bars, max(below$lengths[below$values]),
                     label = case$seed)
    if (!case$relative) {
      expect_identical(s$total_return, sum(r), label = case$seed)
      expect_identical(s$annual_return, mean(r) * 252, label = case$seed)
    }
  }
})

test_that("a sweep's columns read rows from the batch and rows played one by one alike", {
  stats <- function(i) {
    s <- backtest_stats(fake_backtest(c(0, 0.01 * i, -0.005, 0.002), periods_per_year = 252))
    unclass(s)
  }
  listed <- lapply(1:3, stats)
  # The batch's rows: the figures of each set as one double vector.
  vectors <- lapply(listed, function(s) as.double(unlist(s, use.names = FALSE)))
  failed <- c(FALSE, TRUE, FALSE)
  ref <- vostrel:::sweep_stat_columns(listed, failed)
  expect_identical(vostrel:::sweep_stat_columns(vectors, failed), ref)
  expect_identical(vostrel:::sweep_stat_columns(list(vectors[[1]], NULL, listed[[3]]), failed), ref)
  expect_type(ref$trades, "integer")
  expect_identical(ref$sharpe[2], NA_real_)
})
