test_that("a hand-checked backtest of three trades", {
  # Indicator: long on bars 2-5, short on 7-9, long on 11-14, so the planned
  # trades are 2 -> 6 (long), 7 -> 10 (short), 11 -> 15 (long).
  bt <- hand_backtest()
  tr <- bt$trades

  # Trade 1, long from the close of bar 2 (100), trailing stop 5 %, tick 1:
  # stop 95. Bar 3 opens at 101 (stop round(95.95) = 96), its high of 106
  # lifts the stop to round(100.7) = 101; the low of 99 came before, so it
  # does not touch 96. Bar 4's low of 100 reaches 101: out at 101 (reason 7),
  # lowest 99, highest 106 (bar 4's high is not counted).
  # Trade 2, short from the close of bar 7 (100), target 4 %: 96. Bar 8
  # (high 101, low 97) does not reach it; bar 9 opens at 95, through the
  # target: out at the open, 95 (reason 9), lowest 95, highest 101.
  # Trade 3, long from the close of bar 11 (100), at most 2 bars: out at the
  # close of bar 13, 99 (reason 13); lowest 98 (bar 13), highest 103 (bar 12).
  expect_identical(tr$Entry, c(2L, 7L, 11L))
  expect_identical(tr$Exit, c(4L, 9L, 13L))
  expect_identical(tr$Position, c(1L, -1L, 1L))
  expect_identical(tr$StopTrailing, c(0.05, NA, NA))
  expect_identical(tr$ProfitTarget, c(NA, 0.04, NA))
  expect_identical(tr$StopLoss, c(NA_real_, NA_real_, NA_real_))
  expect_equal(tr$ExitPrice, c(101, 95, 99))
  expect_equal(tr$Gain, c(101 / 100 - 1, 1 - 95 / 100, 99 / 100 - 1))
  expect_equal(tr$MinPrice, c(99, 95, 98))
  expect_equal(tr$MaxPrice, c(106, 101, 103))
  expect_equal(tr$MAE, c(-0.01, 1 - 101 / 100, -0.02))
  expect_equal(tr$MFE, c(0.06, 0.05, 0.03))
  expect_identical(tr$Reason, c(7L, 9L, 13L))
  expect_identical(tr$ReasonLabel, c("trailing stop, touched by the low",
                                     "profit target, gap at the open", "maximum duration"))
  expect_identical(tr$Bars, c(2L, 2L, 2L))
  expect_false(any(c("EntryTime", "ExitTime") %in% names(tr)))

  # The account puts all its equity into each trade, in units fixed at the
  # entry. Trade 1 buys 1/100 units at 100: equity 1.05 at bar 3's close,
  # 1.01 at the exit. Trade 2 sells 1.01/100 = 0.0101 units short at 100,
  # cash 2.02: equity 2.02 - 0.0101 * 98 = 1.0302 at bar 8, and buying back
  # at 95 leaves 2.02 - 0.9595 = 1.0605 (the 5 % gain on 1.01). Trade 3
  # buys 1.0605/100 units: 1.0605 * 1.02, then out at 99, 1.0605 * 0.99.
  eq <- c(1, 1, 1.05, 1.01, 1.01, 1.01, 1.01, 1.0302, 1.0605, 1.0605, 1.0605,
          1.0605 * 1.02, 1.0605 * 0.99, 1.0605 * 0.99, 1.0605 * 0.99)
  r <- eq / c(1, eq[-15]) - 1
  expect_equal(r[c(3, 4, 8, 9, 12, 13)],
               c(0.05, 1.01 / 1.05 - 1, 0.02, 1.0605 / 1.0302 - 1, 0.02, 0.99 / 1.02 - 1))
  expect_equal(bt$returns, r)
  expect_equal(bt$equity, eq)
  peak <- c(1, 1, rep(1.05, 6), rep(1.0605, 3), rep(1.0605 * 1.02, 4))
  expect_equal(bt$drawdown, eq / peak - 1)
  expect_equal(tr$Units, c(0.01, -0.0101, 0.010605))
  expect_equal(tr$PnL, c(0.01, 0.0505, -0.010605))
  expect_equal(tr$Return, tr$Gain)  # no costs: the account earns the simulation's gain
  expect_identical(tr$Fees, c(0, 0, 0))
  expect_null(bt$index)
  expect_null(bt$periods_per_year)
  expect_identical(bt$n, 15L)

  s <- backtest_stats(bt)
  expect_equal(unlist(s), c(
    trades = 3, long_trades = 2, short_trades = 1, win_rate = 2 / 3,
    avg_gain = 0.05 / 3, median_gain = 0.01, profit_factor = 0.06 / 0.01,
    total_return = 1.0605 * 0.99 - 1, annual_return = NA,
    annual_volatility = NA, sharpe = mean(r) / sd(r), max_drawdown = 1 - 1.01 / 1.05,
    exposure = 6 / 15, avg_bars = 2,
    sortino = mean(r) / sqrt(sum(pmin(r, 0)^2) / 15), calmar = NA,
    ulcer_index = sqrt(sum((eq / peak - 1)^2) / 15), avg_win = 0.03, avg_loss = -0.01,
    expectancy = (0.01 + 0.0505 - 0.010605) / 3, max_consecutive_losses = 1,
    # Below the peak from bar 4 to bar 8, and from bar 13 to the end.
    longest_drawdown_bars = 5, fees = 0,
    # Both fills of every trade, over the mean equity, per bar.
    turnover = (0.01 * (100 + 101) + 0.0101 * (100 + 95) + 0.010605 * (100 + 99)) /
      mean(eq) / 15
  ))
})

test_that("absolute mode sums price differences", {
  bt <- hand_backtest(relative = FALSE)
  expect_equal(bt$returns, c(0, 0, 5, -4, 0, 0, 0, 2, 3, 0, 0, 2, -3, 0, 0))
  expect_equal(bt$equity, c(0, 0, 5, 1, 1, 1, 1, 3, 6, 6, 6, 8, 5, 5, 5))
  expect_equal(bt$drawdown, c(0, 0, 0, -4, -4, -4, -4, -2, 0, 0, 0, 0, -3, -3, -3))
  s <- backtest_stats(bt)
  expect_equal(s$total_return, 5)
  expect_equal(s$max_drawdown, 4)
  expect_identical(bt$trades$Gain, hand_backtest()$trades$Gain)  # gains stay relative
})

test_that("matrix, data frame and xts bars give the same backtest, with times", {
  skip_if_not_installed("xts")
  m <- hand_bars()
  ref <- hand_backtest(m)
  df <- data.frame(Volume = 1, Date = hand_dates, m[, c("Close", "Low", "Open", "High")])
  x <- xts::xts(cbind(m, Volume = 1), hand_dates)
  for (bars in list(df, x)) {
    bt <- hand_backtest(bars)
    # The per-bar series come back in the bars' own class, on their times.
    expect_equal(as.numeric(bt$returns), ref$returns)
    expect_equal(bt$trades[names(ref$trades)], ref$trades)
    expect_identical(names(bt$trades)[1:4], c("Entry", "Exit", "EntryTime", "ExitTime"))
    expect_identical(bt$trades$EntryTime, hand_dates[c(2, 7, 11)])
    expect_identical(bt$trades$ExitTime, hand_dates[c(4, 9, 13)])
    expect_equal(bt$index, hand_dates, ignore_attr = c("tclass", "tzone"))
    expect_identical(bt$periods_per_year, 252)
  }
  # Columns out of order are found by name in a matrix too.
  shuffled <- hand_backtest(m[, c("Close", "High", "Open", "Low")])
  expect_equal(shuffled$trades, ref$trades)
  # An integer matrix is read as its numbers.
  whole <- hand_bars()
  storage.mode(whole) <- "integer"
  expect_equal(hand_backtest(whole)$trades, ref$trades)
})

test_that("backtest() equals the lower-level steps it stands for", {
  cases <- list(
    list(seed = 1, levels = list(stop_loss = 0.02, profit_target = 0.03, tick_size = 0.01)),
    list(seed = 2, levels = list(stop_trailing = 0.015, max_duration = 5L)),
    list(seed = 3, levels = list(max_long = 4, min_short = 3, discard_overridden = TRUE,
                                 stop_loss = 0.01), capped = TRUE),
    # one unit at a time, from an account large enough never to be ruined
    list(seed = 4, levels = list(profit_target = 0.02, relative = FALSE, size_type = "units",
                                 capital = 1e6))
  )
  for (case in cases) {
    ohlc <- make_bars(300, case$seed)
    ind <- rep(sample(c(-1, 0, 0, 1), 30, replace = TRUE), each = 10)
    bt <- do.call(backtest, c(list(ohlc, ind), case$levels))

    lv <- case$levels
    step_ind <- ind
    if (isTRUE(case$capped)) {
      step_ind <- cap_duration(ind, min_long = lv$min_long %||% 0, max_long = lv$max_long %||% -1,
                               min_short = lv$min_short %||% 0,
                               max_short = lv$max_short %||% -1,
                               discard_overridden = lv$discard_overridden %||% FALSE)
    }
    trades <- trades_from_indicator(step_ind)
    sim <- simulate_trades(ohlc, trades, stop_loss = lv$stop_loss %||% NA,
                           stop_trailing = lv$stop_trailing %||% NA,
                           profit_target = lv$profit_target %||% NA,
                           max_duration = lv$max_duration %||% 0L,
                           tick_size = lv$tick_size %||% 0)
    expect_gt(nrow(sim), 5)
    expect_equal(bt$trades[names(sim)], sim)
    # The bars are valued by the ledger: units fixed at each entry, the whole
    # equity in each trade (one unit in absolute mode).
    relative <- lv$relative %||% TRUE
    ref <- ref_ledger(
      ohlc,
      ledger_trades(trades$Entry, trades$Exit, Side = sign(step_ind[trades$Entry]),
                    StopLoss = lv$stop_loss %||% NA, StopTrailing = lv$stop_trailing %||% NA,
                    ProfitTarget = lv$profit_target %||% NA,
                    MaxDuration = lv$max_duration %||% 0L),
      ledger_settings(tick_size = lv$tick_size %||% 0, relative = relative,
                      size_type = if (relative) 0L else 2L, capital = lv$capital %||% 1)
    )
    expect_equal(bt$returns, ref$returns)
    expect_equal(bt$equity, ref$equity)
    expect_equal(bt$drawdown, ref$drawdown)
    if (!relative) {
      # One unit long or short: the price differences trade_returns() credits.
      expect_equal(bt$returns, unname(trade_returns(ohlc[, "Close"], sim, relative = FALSE)))
    }
  }
})

test_that("long trades all in, without costs, earn what trade_returns() credits", {
  # The accounting before costs and sizing, kept to the last rounding.
  for (seed in 1:3) {
    ohlc <- make_bars(400, seed)
    ind <- rep(sample(c(0, 0, 1), 40, replace = TRUE), each = 10)
    bt <- backtest(ohlc, ind, stop_trailing = 0.01, profit_target = 0.02, tick_size = 0.01)
    sim <- simulate_trades(ohlc, trades_from_indicator(ind), stop_trailing = 0.01,
                           profit_target = 0.02, tick_size = 0.01)
    r <- unname(trade_returns(ohlc[, "Close"], sim))
    expect_equal(bt$returns, r, tolerance = 1e-12)
    ref <- ref_equity(r)
    expect_equal(bt$equity, ref$equity, tolerance = 1e-12)
    expect_equal(bt$drawdown, ref$drawdown, tolerance = 1e-12)
    old <- fake_backtest(r, trades = transform(sim, Bars = Exit - Entry))
    # The hand-made backtest has no money columns: its expectancy is a mean
    # gain, its turnover unknown.
    money <- c("expectancy", "turnover")
    expect_equal(backtest_stats(bt)[setdiff(stat_names, money)],
                 backtest_stats(old)[setdiff(stat_names, money)], tolerance = 1e-12)
  }
})

test_that("the equity curve compounds the returns", {
  set.seed(11)
  ind <- rep(sample(c(-1, 0, 1), 126, replace = TRUE), each = 10)[seq_len(nrow(aapl))]
  bt <- backtest(aapl, ind, stop_loss = 0.03, profit_target = 0.05, tick_size = 0.01)
  expect_equal(bt$equity, cumprod(1 + bt$returns))
  expect_equal(bt$drawdown, bt$equity / cummax(bt$equity) - 1)
  expect_equal(bt$equity[length(bt$equity)] - 1, backtest_stats(bt)$total_return)
  expect_identical(as.data.frame(bt), bt$trades)
})

test_that("levels can be given per bar and are then read at each entry", {
  stops <- seq(0.01, 0.15, by = 0.01)
  bt <- backtest(hand_bars(), hand_indicator, stop_loss = stops, max_duration = 1)
  expect_identical(bt$trades$StopLoss, stops[c(2, 7, 11)])
  expect_identical(bt$trades$Reason, rep(13L, 3))
})

test_that("a NaN level is switched off like NA, as in simulate_trades()", {
  # Passed on as NaN, a trailing stop would be "given" with NaN levels and
  # switch the fixed stop off too.
  with_nan <- backtest(hand_bars(), hand_indicator, stop_loss = 0.02, stop_trailing = NaN)
  without <- backtest(hand_bars(), hand_indicator, stop_loss = 0.02)
  expect_identical(with_nan$trades$StopTrailing, rep(NA_real_, nrow(without$trades)))
  expect_identical(with_nan$trades[names(with_nan$trades) != "StopTrailing"],
                   without$trades[names(without$trades) != "StopTrailing"])
  expect_identical(with_nan$returns, without$returns)
})

test_that("an indicator without trades gives an empty trade table and flat equity", {
  bt <- backtest(hand_bars(), rep(0, 15))
  expect_identical(nrow(bt$trades), 0L)
  expect_true(all(c("ReasonLabel", "Bars") %in% names(bt$trades)))
  expect_identical(bt$returns, rep(0, 15))
  expect_identical(bt$equity, rep(1, 15))
  expect_snapshot(print(bt))
})

test_that("inputs are not modified", {
  skip_if_not_installed("xts")
  m <- hand_bars()
  df <- data.frame(Date = hand_dates, m)
  x <- xts::xts(m, hand_dates)
  ind <- hand_indicator
  stops <- c(0.05, NA, NA)
  keep <- list(m = m + 0, df = df, x = x, ind = ind + 0, stops = stops + 0)
  for (bars in list(m, df, x)) {
    bt <- backtest(bars, ind, stop_trailing = stops, max_long = 2, tick_size = 1)
    bt$returns[] <- 99    # results share no memory with the inputs either
    bt$equity[] <- 99
  }
  expect_identical(m, keep$m)
  expect_identical(df, keep$df)
  expect_identical(x, keep$x)
  expect_identical(ind, keep$ind)
  expect_identical(stops, keep$stops)
})

test_that("print and summary", {
  by_date <- hand_backtest(data.frame(Date = hand_dates, hand_bars()))
  expect_snapshot({
    by_date
    summary(by_date)
    summary(hand_backtest())
    summary(hand_backtest(relative = FALSE))
  })
  s <- summary(by_date)
  expect_s3_class(s, "summary.vostrel_backtest")
  expect_identical(s$reasons$trades, c(1L, 1L, 1L))
  expect_identical(s$drawdown$time, c("2024-01-03", "2024-01-04", "2024-01-11"))
  expect_equal(s$excursions["MFE", "50%"], 0.05)
})

test_that("plots draw without error", {
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  bt <- hand_backtest(data.frame(Date = hand_dates, hand_bars()))
  expect_invisible(plot(bt))
  expect_invisible(plot(bt, type = "excursions"))
  expect_invisible(plot(hand_backtest(relative = FALSE)))
  expect_invisible(plot(backtest(hand_bars(), rep(0, 15))))
  expect_error(plot(bt, type = "pie"))
})
