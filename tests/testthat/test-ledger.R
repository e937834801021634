ohlc_rows <- function(...) {
  m <- rbind(...)
  dimnames(m) <- list(NULL, c("Open", "High", "Low", "Close"))
  m
}

# Every figure below is worked out by hand from the fills: reference price,
# slippage, units, fees, cash, and the money equity of each bar.
ledger_cases <- list(
  list(
    name = "long, close fills, slippage and commission, units",
    bars = ohlc_rows(c(100, 100, 100, 100), c(100, 106, 99, 105), c(105, 108, 104, 107),
                     c(107, 107, 101, 102)),
    trades = ledger_trades(1, 3),
    settings = ledger_settings(capital = 1000, size = 10, size_type = 2L, slippage = 0.01,
                               commission = 0.001),
    # buys 10 at 101 (fee 1.01), sells 10 at 107 * 0.99 = 105.93 (fee 1.0593)
    expect = list(Entry = 1L, Exit = 3L, ExitPrice = 107, Reason = 0L, EntryFill = 101,
                  ExitFill = 105.93, Units = 10, Fees = 2.0693, PnL = 47.2307,
                  money = c(988.99, 1038.99, 1047.2307, 1047.2307))
  ),
  list(
    name = "long, next open: in at the open after the signal, out at the open after x",
    bars = ohlc_rows(c(100, 100, 100, 100), c(100, 106, 99, 105), c(105, 108, 104, 107),
                     c(107, 107, 101, 102)),
    trades = ledger_trades(1, 3),
    settings = ledger_settings(capital = 1000, size = 10, size_type = 2L, slippage = 0.01,
                               commission = 0.001, next_open = TRUE),
    expect = list(Entry = 2L, Exit = 4L, EntryPrice = 100, ExitPrice = 107, Reason = 0L,
                  MinPrice = 99, MaxPrice = 108, EntryFill = 101, ExitFill = 105.93,
                  Units = 10, PnL = 47.2307, money = c(1000, 1038.99, 1058.99, 1047.2307))
  ),
  list(
    name = "short, next open, gap through the stop, fixed fee, whole units",
    bars = ohlc_rows(c(100, 100, 100, 100), c(100, 101, 98, 99), c(104, 105, 103, 104),
                     c(104, 104, 104, 104)),
    trades = ledger_trades(1, 4, Side = -1L, StopLoss = 0.02),
    # 1050 of value at 100 is 10.5 units, 10 whole; stop at 102 (tick 1)
    settings = ledger_settings(capital = 1000, size = 1050, size_type = 1L, tick_size = 1,
                               commission_fixed = 2, whole_units = TRUE, next_open = TRUE),
    expect = list(Entry = 2L, Exit = 3L, EntryPrice = 100, ExitPrice = 104, Reason = 1L,
                  Gain = -0.04, MinPrice = 98, MaxPrice = 104, MAE = -0.04, MFE = 0.02,
                  Units = -10, Fees = 4, PnL = -44, money = c(1000, 1008, 956, 956))
  ),
  list(
    name = "reversal on one bar, absolute",
    bars = ohlc_rows(c(10, 10, 10, 10), c(10, 12, 10, 11), c(11, 13, 11, 12),
                     c(12, 13, 11, 13), c(10, 10, 10, 10)),
    trades = ledger_trades(c(1, 3), c(3, 5), Side = c(1L, -1L), Weight = c(1, 2)),
    settings = ledger_settings(capital = 100, size = 1, size_type = 2L, relative = FALSE),
    # long 1 from 10 to 12, then short 2 from 12 to 10, both on bar 3's close
    expect = list(Entry = c(1L, 3L), Exit = c(3L, 5L), Units = c(1, -2), PnL = c(2, 4),
                  money = c(100, 101, 102, 100, 106))
  ),
  list(
    name = "both stops: the nearer one fires",
    bars = ohlc_rows(c(100, 100, 100, 100), c(100, 110, 100, 110), c(108, 108, 103, 104),
                     c(104, 104, 100, 100), c(100, 101, 96, 97), c(97, 97, 97, 97)),
    # trade 1: trailing moves to 104.5 on the high of 110, above the fixed 97;
    # trade 2: the fixed 97 is above the trailing 90
    trades = ledger_trades(c(1, 4), c(3, 6), StopLoss = 0.03, StopTrailing = c(0.05, 0.1)),
    settings = ledger_settings(capital = 1000, tick_size = 0.5),
    expect = list(Exit = c(3L, 5L), ExitPrice = c(104.5, 97), Reason = c(7L, 3L),
                  MinPrice = c(100, 97), MaxPrice = c(110, 101), Units = c(10, 10.45),
                  PnL = c(45, -31.35), money = c(1000, 1100, 1045, 1045, 1013.65, 1013.65))
  ),
  list(
    name = "all of the equity pays for the units and both fills' fees",
    bars = ohlc_rows(c(100, 100, 100, 100), c(105, 111, 104, 110), c(115, 121, 114, 120)),
    trades = ledger_trades(1, 3),
    settings = ledger_settings(capital = 1000, commission = 0.01, commission_fixed = 5),
    # u * 100 * (1 + 2 * 0.01) + 2 * 5 = 1000: u = 990 / 102 = 165 / 17. The
    # entry costs 16500 / 17 plus a fee of 165 / 17 + 5, which leaves 250 / 17
    # in cash: the exit's fee at the entry price. Out at 120: 19800 / 17 less
    # a fee of 198 / 17 + 5.
    expect = list(Exit = 3L, ExitPrice = 120, EntryFill = 100, ExitFill = 120,
                  Units = 165 / 17, Fees = 533 / 17, PnL = 2767 / 17,
                  Return = 2767 / 16500,
                  money = c(16750, 18400, 19767) / 17)
  ),
  list(
    name = "a 3x short whose equity reaches 0 is liquidated at that close",
    bars = ohlc_rows(rep(100, 4), rep(110, 4), rep(130, 4), rep(160, 4), rep(200, 4)),
    trades = ledger_trades(1, 5, Side = -1L, Weight = 3),
    settings = ledger_settings(capital = 100, slippage = 0.01, commission_fixed = 1),
    # sells 298 / 99 units at 99 (300 less both fixed fees): cash 100 + 298 - 1
    # = 397. Equity 397 - 298 / 99 * close: 95.99, 65.89, 5.69, then -84.62 at
    # 160, where the short is bought back at 161.6 for a fee of 1; the equity
    # stays there.
    expect = list(Exit = 4L, ExitPrice = 160, Reason = 14L, MinPrice = 100, MaxPrice = 160,
                  MAE = -0.6, MFE = 0, EntryFill = 99, ExitFill = 161.6, Units = -298 / 99,
                  Fees = 2, PnL = -298 / 99 * (161.6 - 99) - 2,
                  money = c(397 - 298 / 99 * c(100, 110, 130), rep(396 - 298 / 99 * 161.6, 2))),
    ruined = 4L
  )
)

test_that("hand-worked ledgers: fills, fees, units and equity", {
  for (case in ledger_cases) {
    res <- native_ledger(case$bars, case$trades, case$settings)
    ex <- case$expect
    money <- ex$money
    ex$money <- NULL
    for (col in names(ex)) {
      expect_equal(res$trades[[col]], ex[[col]], tolerance = 1e-12,
                   label = sprintf("%s: %s", case$name, col))
    }
    capital <- case$settings$capital
    if (case$settings$relative) {
      expect_equal(res$equity, money, tolerance = 1e-12, label = case$name)
      expect_equal(res$returns, money / c(capital, head(money, -1)) - 1, tolerance = 1e-12,
                   label = case$name)
      expect_equal(res$drawdown, money / cummax(pmax(money, capital)) - 1,
                   tolerance = 1e-12, label = case$name)
    } else {
      expect_equal(res$equity, money - capital, tolerance = 1e-12, label = case$name)
      expect_equal(res$returns, diff(c(capital, money)), tolerance = 1e-12,
                   label = case$name)
      expect_equal(res$drawdown, c(0, 0, 0, -2, 0), tolerance = 1e-12, label = case$name)
    }
    expect_identical(res$skipped, 0L)
    expect_identical(res$ruined, case$ruined %||% NA_integer_, label = case$name)
  }
})

test_that("the result is a list with a plain data frame of the trades", {
  case <- ledger_cases[[4]]
  res <- native_ledger(case$bars, case$trades, case$settings)
  expect_named(res, c("trades", "returns", "equity", "drawdown", "skipped", "ruined",
                      "cancelled", "financing"))
  expect_s3_class(res$trades, "data.frame")
  expect_identical(.row_names_info(res$trades), -2L)
  expect_named(res$trades, c("Trade", "Entry", "Exit", "Side", "Weight", "StopLoss",
                             "StopTrailing", "ProfitTarget", "EntryPrice", "ExitPrice",
                             "Gain", "MinPrice", "MaxPrice", "MAE", "MFE", "Reason",
                             "EntryFill", "ExitFill", "Units", "Fees", "PnL", "Return",
                             "Financing"))
  expect_identical(res$trades$Trade, 1:2)
})

test_that("trades without units, after ruin or on the last bar are skipped", {
  bars <- ohlc_rows(c(10, 10, 10, 10), c(10, 10, 1, 1), c(1, 1, 1, 1), c(1, 2, 1, 2),
                    c(2, 2, 2, 2))
  # weight 0; a long that loses everything; a trade after the ruin; a signal
  # on the last bar
  trades <- ledger_trades(c(1, 1, 3, 5), c(1, 3, 4, 5), Weight = c(0, 1, 1, 1))
  res <- native_ledger(bars, trades, ledger_settings(capital = 10, size = 1, size_type = 2L,
                                                     commission_fixed = 1))
  expect_identical(res$trades$Trade, 2L)
  expect_identical(res$skipped, 3L)
  # 1 unit bought at 10 for 10 plus a fee of 1: cash -1; worth 9 on bar 1 and
  # 0 at the close of bar 2, where it is sold at 1 less a fee of 1
  expect_identical(res$trades$Exit, 2L)
  expect_identical(res$trades$Reason, 14L)
  expect_equal(res$equity, c(9, -1, -1, -1, -1))
  expect_identical(res$ruined, 2L)
  # the returns are the equity's own changes, and a dead account earns nothing
  expect_equal(res$returns, c(-0.1, -1 / 9 - 1, 0, 0, 0))
  expect_equal(prod(1 + res$returns), res$equity[5] / 10)
  # all of the equity, fees included: 0.8 units, cash 1 after the entry, 0.8
  # after the exit at 1; the next trade cannot pay its two fees and is skipped
  res <- native_ledger(bars, trades, ledger_settings(capital = 10, size = 1,
                                                     commission_fixed = 1))
  expect_identical(res$trades$Units, 0.8)
  expect_equal(res$equity, c(9, 1.8, 0.8, 0.8, 0.8))
  expect_identical(res$skipped, 3L)
  expect_identical(res$ruined, NA_integer_)
  # whole units: 0.95 of 10 at 10 rounds down to nothing; on bar 3, 9.5
  # units at 1 round down to 9
  res <- native_ledger(bars, trades, ledger_settings(capital = 10, size = 0.95,
                                                     whole_units = TRUE))
  expect_identical(res$skipped, 3L)
  expect_identical(res$trades$Trade, 3L)
  expect_identical(res$trades$Units, 9)
  expect_equal(res$equity, c(10, 10, 10, 19, 19))
})

test_that("close fills of long unit trades match trade_returns() and simulate_trades()", {
  for (seed in 1:15) {
    bars <- make_bars(120, seed)
    tl <- random_ledger_trades(120, seed, long_only = TRUE, one_stop = TRUE)
    tick <- if (seed %% 2) 0.01 else 0
    res <- native_ledger(bars, tl, ledger_settings(tick_size = tick))
    sim <- simulate_trades(bars, data.frame(Entry = tl$Entry, Exit = tl$Exit, Position = 1L),
                           stop_loss = tl$StopLoss, stop_trailing = tl$StopTrailing,
                           profit_target = tl$ProfitTarget, max_duration = tl$MaxDuration,
                           tick_size = tick)
    for (col in c("Exit", "ExitPrice", "Gain", "Reason", "MinPrice", "MaxPrice", "MAE",
                  "MFE")) {
      expect_identical(res$trades[[col]], sim[[col]], label = sprintf("seed %d: %s", seed, col))
    }
    r <- trade_returns(bars, sim)
    equity <- cumprod(1 + r)
    expect_equal(res$returns, unname(r), tolerance = 1e-12)
    expect_equal(res$equity, unname(equity), tolerance = 1e-12)
    expect_equal(res$drawdown, unname(equity / cummax(equity) - 1), tolerance = 1e-12)
  }
})

test_that("the ledger agrees with the plain-R ledger and conserves money", {
  grid <- expand.grid(next_open = c(FALSE, TRUE), size_type = 0:2, relative = c(TRUE, FALSE))
  for (k in seq_len(nrow(grid))) {
    for (seed in 1:4) {
      g <- grid[k, ]
      bars <- make_bars(80, 100 * k + seed)
      tl <- random_ledger_trades(80, 100 * k + seed)
      s <- ledger_settings(
        tick_size = if (seed %% 2) 0.01 else 0, next_open = g$next_open,
        commission = 0.001 * seed, commission_fixed = 0.5 * (seed - 1), slippage = 0.0005,
        capital = 10000, size = c(0.5, 3000, 20)[g$size_type + 1L], size_type = g$size_type,
        whole_units = seed > 2, relative = g$relative)
      expect_ledger_matches(bars, tl, s, sprintf("case %d, seed %d", k, seed))
    }
  }
})

test_that("on coarse ticks and on prices of either sign the ledger agrees with the plain-R one", {
  # Prices around 0 in absolute mode (levels of negative prices mirror their
  # distance), and ticks as coarse as the stops (the rounding puts levels
  # past the prices they are set from).
  for (seed in 1:6) {
    shift <- if (seed %% 2) 100 else 0
    bars <- make_bars(80, seed, volatility = 0.02, tick = 0.01) - shift
    tl <- random_ledger_trades(80, seed)
    s <- ledger_settings(tick_size = c(0.01, 0.5, 1)[(seed - 1) %% 3 + 1],
                         next_open = seed > 3, commission = 0.002, commission_fixed = 0.1,
                         slippage = 0.001, capital = 1000, size = 3, size_type = 2L,
                         relative = FALSE)
    res <- native_ledger(bars, tl, s)
    ref <- ref_ledger(bars, tl, s)
    for (col in names(ref$trades)) {
      expect_equal(res$trades[[col]], ref$trades[[col]], tolerance = 1e-12,
                   label = paste("seed", seed, col))
    }
    expect_equal(res$equity, ref$equity, tolerance = 1e-12, label = paste("seed", seed))
    # fees never earn money
    expect_true(all(res$trades$Fees >= 2 * 0.1), label = paste("seed", seed, "fees"))
  }
})

test_that("leveraged accounts are ruined and liquidated as the plain-R ledger says", {
  liquidated <- 0
  for (seed in 1:16) {
    bars <- make_bars(80, seed, volatility = 0.05)
    tl <- random_ledger_trades(80, seed)
    s <- ledger_settings(
      next_open = seed %% 2 == 0, commission = 0.002, commission_fixed = 2,
      slippage = 0.001, capital = 1000, size = if (seed %% 3) 8 else 80,
      size_type = if (seed %% 3) 0L else 2L, whole_units = seed %% 5 == 0,
      relative = seed %% 4 < 2)
    res <- expect_ledger_matches(bars, tl, s, sprintf("seed %d", seed))
    if (!is.na(res$ruined)) {
      # the equity stays where the liquidation left it
      expect_identical(diff(res$equity[res$ruined:80]), rep(0, 80 - res$ruined))
      expect_true(all(res$returns[-seq_len(res$ruined)] == 0))
    }
    liquidated <- liquidated + sum(res$trades$Reason == 14L)
  }
  expect_gt(liquidated, 4)
})

test_that("an entry without finitely many units is skipped, never NaN equity", {
  # a close of 0 (absolute mode) buys infinitely many units of equity or value
  bars <- ohlc_rows(c(1, 1, 0, 0), c(0, 1, 0, 0.5), c(1, 1, 0, 1), c(2, 2, 1, 2))
  for (type in 0:1) {
    res <- native_ledger(bars, ledger_trades(c(1, 3), c(2, 4)),
                         ledger_settings(size_type = type, relative = FALSE))
    expect_identical(res$skipped, 1L)
    expect_identical(res$trades$Trade, 2L)
    expect_true(all(is.finite(res$equity)))
    expect_equal(res$equity, c(0, 0, 0, 1))
  }
})

test_that("bad input to the ledger is reported by name", {
  bars <- ohlc_rows(c(100, 100, 100, 100), c(100, 101, 99, 100), c(100, 101, 99, 100))
  tl <- ledger_trades(1, 3)
  s <- ledger_settings()
  expect_error(native_ledger(bars, tl, s[setdiff(names(s), "slippage")]),
               "`settings` has no element `slippage`")
  expect_error(native_ledger(bars, tl, replace(s, "next_open", list(NA))),
               "`settings$next_open` must be TRUE or FALSE", fixed = TRUE)
  expect_error(native_ledger(bars, tl, replace(s, "capital", list(c(1, 2)))),
               "`settings$capital` must be one number", fixed = TRUE)
  expect_error(native_ledger(bars, tl[-3], s), "`trades` has no element `Side`")
  expect_error(native_ledger(bars, replace(tl, "Weight", list(c(1, 1))), s),
               "`trades$Weight` has 2 elements, not one per trade (1)", fixed = TRUE)
  expect_error(native_ledger(bars, ledger_trades(0, 3), s),
               "`trades$Entry[1]` is 0, outside the bars 1 to 3", fixed = TRUE)
  expect_error(native_ledger(bars, ledger_trades(2, 4), s),
               "`trades$Exit[1]` is 4, outside the bars 2 to 3", fixed = TRUE)
  expect_error(native_ledger(bars, ledger_trades(3, 2), s),
               "`trades$Exit[1]` is 2, outside the bars 3 to 3", fixed = TRUE)
  expect_error(native_ledger(bars, ledger_trades(c(1, 2), c(3, 3)), s),
               "`trades$Entry[2]` is 2, before `trades$Exit[1]` (3)", fixed = TRUE)
  expect_error(native_ledger(bars[, 1:3], tl, s), "fewer than the four")
  expect_error(native_ledger(bars[0, ], ledger_trades(integer(), integer()), s),
               "`ohlc` has no bars")
  na_open <- bars
  na_open[2, "Open"] <- NA
  expect_error(native_ledger(na_open, ledger_trades(1, 2), ledger_settings(next_open = TRUE)),
               "`ohlc` has NA in `open` on bar 2", fixed = TRUE)
  na_close <- bars
  na_close[3, "Close"] <- NA
  expect_error(native_ledger(na_close, tl, s), "NA in `close` on bar 3", fixed = TRUE)
})
