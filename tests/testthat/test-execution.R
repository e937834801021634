# backtest()'s execution model seen from the one call: next-open fills,
# fractional positions, sizing, costs, and the account adding up. The fills
# themselves are worked out bar by bar in test-ledger.R.

# Six bars whose opens and closes differ, so that every fill says where it
# happened.
exec_bars <- function() {
  cbind(Open = c(10, 11, 12, 13, 14, 15),
        High = c(10.5, 11.5, 12.5, 13.5, 14.5, 15.5),
        Low = c(9.5, 10.5, 11.5, 12.5, 13.5, 14.5),
        Close = c(10.2, 11.2, 12.2, 13.2, 14.2, 15.2))
}

test_that("next-open fills enter and leave at the open after the signal", {
  # Long from bar 2 to the change on bar 4, then short from bar 4 to the
  # end: a reversal on bar 4, both halves at the open of bar 5.
  bt <- backtest(exec_bars(), c(0, 1, 1, -1, -1, -1), entry = "next_open")
  tr <- bt$trades
  expect_identical(tr$Entry, c(3L, 5L))
  expect_identical(tr$Exit, c(5L, 6L))
  expect_identical(tr$EntryPrice, c(12, 14))
  # the short still open on the last bar leaves at its close
  expect_identical(tr$ExitPrice, c(14, 15.2))
  expect_identical(tr$Bars, c(2L, 1L))
  # all in at 12: 1/12 units; equity on bar 3 at its close, 12.2 / 12
  u1 <- 1 / 12
  e4 <- u1 * 13.2
  e5 <- u1 * 14   # out at 14, then 14 / 14 units short from 14
  u2 <- -e5 / 14
  e6 <- e5 + u2 * (15.2 - 14)
  expect_equal(tr$Units, c(u1, u2))
  expect_equal(bt$equity, c(1, 1, u1 * 12.2, e4, e5 + u2 * (14.2 - 14), e6))
  expect_equal(tr$PnL, c(u1 * 2, u2 * 1.2))
  # the close fills of the same signals, for comparison
  close <- backtest(exec_bars(), c(0, 1, 1, -1, -1, -1))
  expect_identical(close$trades$Entry, c(2L, 4L))
  expect_identical(close$trades$EntryPrice, c(11.2, 13.2))
})

test_that("fractional positions scale the trade, whole units round it down", {
  bars <- exec_bars()
  half <- backtest(bars, c(0, 0.5, 0.5, 0, 0, 0))
  full <- backtest(bars, c(0, 1, 1, 0, 0, 0))
  expect_equal(half$trades$Units, full$trades$Units / 2)
  expect_identical(half$trades$Position, 0.5)
  expect_identical(full$trades$Position, 1L)
  expect_equal(half$equity[6] - 1, (full$equity[6] - 1) / 2)
  # -0.5 is a half short, not a long position of 0
  short <- backtest(bars, c(0, -0.5, -0.5, 0, 0, 0))
  expect_equal(short$trades$Units, -half$trades$Units)
  # value and units sizing; a trade too small for one whole unit is skipped
  value <- backtest(bars, c(0, 1, 1, 0, 0, 0), capital = 1000, size = 560, size_type = "value")
  expect_equal(value$trades$Units, 560 / 11.2)
  units <- backtest(bars, c(0, 2, 2, 0, 1, 0), capital = 1000, size = 3, size_type = "units")
  expect_identical(units$trades$Units, c(6, 3))
  whole <- backtest(bars, c(0, 1, 1, 0, 1, 0), capital = 100, size = 0.1, whole_units = TRUE)
  expect_identical(nrow(whole$trades), 0L)  # 10 / 11.2 and 10 / 14.2 units: less than one
  expect_identical(whole$skipped, 2L)
  expect_match(paste(capture.output(print(whole)), collapse = "\n"), "2 trades not entered")
})

test_that("costs lower every fill and the trades' PnL adds up to the account", {
  for (case in list(
    list(seed = 1, entry = "close", relative = TRUE),
    list(seed = 2, entry = "next_open", relative = TRUE),
    list(seed = 3, entry = "next_open", relative = FALSE)
  )) {
    bars <- make_bars(400, case$seed)
    set.seed(case$seed)
    ind <- rep(sample(c(-1, 0, 0, 0.5, 1), 40, replace = TRUE), each = 10)
    args <- list(bars, ind, stop_loss = 0.02, stop_trailing = 0.015, profit_target = 0.03,
                 tick_size = 0.01, entry = case$entry, relative = case$relative,
                 capital = 1e4)
    free <- do.call(backtest, args)
    paid <- do.call(backtest, c(args, list(commission = 1e-3, commission_fixed = 0.5,
                                           slippage = 5e-4)))
    info <- paste(case, collapse = " ")
    expect_identical(paid$trades$ExitPrice, free$trades$ExitPrice, info = info)
    long <- paid$trades$Units > 0
    expect_true(all(paid$trades$EntryFill[long] > paid$trades$EntryPrice[long]), info = info)
    expect_true(all(paid$trades$ExitFill[!long] > paid$trades$ExitPrice[!long]), info = info)
    expect_true(all(paid$trades$Fees >= 1), info = info)  # two fixed fees at least
    final <- paid$equity[length(paid$equity)]
    money <- if (case$relative) final else 1e4 + final
    expect_equal(1e4 + sum(paid$trades$PnL), money, tolerance = 1e-10, info = info)
    expect_equal(paid$fees, sum(paid$trades$Fees), info = info)
    expect_lt(money, 1e4 + sum(free$trades$PnL))
  }
})

test_that("a fill that needs a missing price is an error naming the bar", {
  bars <- exec_bars()
  bars[3, "Open"] <- NA
  err <- expect_error(backtest(bars, c(0, 1, 1, 0, 0, 0), entry = "next_open",
                               check_bars = FALSE),
                      class = "vostrel_error_argument")
  expect_match(conditionMessage(err), "NA in `open` on bar 3")
  # the same bars with close fills never need that open
  expect_s3_class(backtest(bars, c(0, 1, 1, 0, 0, 0), check_bars = FALSE), "vostrel_backtest")
})

test_that("sweeps vary the execution settings like levels", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  bars <- make_bars(300, 4, shape = "data.frame", dates = as.Date("2021-01-01"))
  strategy <- function(ohlc, n = 10) {
    avg <- stats::filter(ohlc$Close, rep(1 / n, n), sides = 1)
    as.numeric(!is.na(avg) & ohlc$Close > avg)
  }
  grid <- expand.grid(commission = c(0, 1e-3), entry = c("close", "next_open"),
                      stringsAsFactors = FALSE)
  sw <- sweep_backtest(bars, strategy, grid, stop_loss = 0.02)
  for (i in seq_len(nrow(grid))) {
    ref <- backtest_stats(backtest(bars, strategy(bars), stop_loss = 0.02,
                                   commission = grid$commission[i], entry = grid$entry[i]))
    got <- as.data.frame(unclass(sw))[row.names(sw) == i, names(ref)]
    row.names(got) <- NULL
    expect_equal(got, ref, info = i)
  }
})

# The trades of `ind` on `bars` by backtest() and by a portfolio of the one
# instrument, which must book the same fills.
exec_both <- function(bars, ind, ...) {
  list(backtest = backtest(bars, ind, ...)$trades,
       portfolio = backtest_portfolio(list(A = bars), list(A = ind), ...)$trades)
}

test_that("a level past the open fills at the open, the entry bar's open included", {
  flat <- function(p) cbind(Open = rep(p, 5), High = p, Low = p, Close = p)
  cases <- list(
    # the 0.1 % stop of an entry at 99.9 rounds up to 100, above the open
    list(bars = cbind(Open = c(100, 99.9, 100), High = c(100, 101, 100),
                      Low = c(100, 99, 100), Close = 100),
         ind = c(1, 1, 0), args = list(stop_loss = 0.001, tick_size = 1),
         price = 99.9, reason = 1L),
    # a short's 5 % stop at 0.004 rounds to 0, a long's at 0.006 up to 0.01
    list(bars = flat(0.004), ind = c(0, -1, -1, -1, 0),
         args = list(stop_loss = 0.05, tick_size = 0.01), price = 0.004, reason = 1L),
    list(bars = flat(0.006), ind = c(0, 1, 1, 1, 0),
         args = list(stop_loss = 0.05, tick_size = 0.01), price = 0.006, reason = 1L)
  )
  for (case in cases) {
    got <- do.call(exec_both, c(list(case$bars, case$ind, entry = "next_open"), case$args))
    for (fun in names(got)) {
      tr <- got[[fun]]
      expect_identical(c(tr$ExitPrice, tr$Reason, tr$Return), c(case$price, case$reason, 0),
                       label = fun)
    }
  }
  bt <- backtest(flat(0.004), c(0, -1, -1, -1, 0), stop_loss = 0.05, tick_size = 0.01,
                 entry = "next_open", capital = 1e5)
  expect_identical(bt$equity[5], 1e5)
  # A trailing stop that an open lifts to the open or past it (0.99 x 10.9
  # rounds to 11): filled at that open, not at 11 above the bar's high.
  b <- cbind(Open = c(10, 10.9), High = c(10, 10.95), Low = c(10, 10.5), Close = c(10, 10.7))
  r <- simulate_trade(b, 1, 2, 1, stop_trailing = 0.01, tick_size = 1)
  expect_identical(c(r$exit.price, r$exit.reason), c(10.9, 5))
})

test_that("on bars that pass the checks no fill lies outside the bar's range", {
  # A coarse tick against narrow stops: the rounding puts many levels past
  # the prices they are set from.
  bars <- make_bars(300, seed = 5, volatility = 0.004, tick = 0.5, start = 20)
  set.seed(5)
  ind <- rep(sample(c(-1, 0, 1), 60, replace = TRUE), each = 5)
  for (entry in execution_entries) {
    got <- exec_both(bars, ind, entry = entry, stop_loss = 0.004, stop_trailing = 0.006,
                     profit_target = 0.01, tick_size = 0.5)
    for (fun in names(got)) {
      tr <- got[[fun]]
      expect_gt(nrow(tr), 20)
      at <- function(col, bar) bars[bar, col]
      for (side in c("Entry", "Exit")) {
        p <- tr[[paste0(side, "Price")]]
        bar <- tr[[side]]
        expect_true(all(p >= at("Low", bar) & p <= at("High", bar)),
                    label = paste(entry, fun, side))
      }
    }
  }
})

test_that("negative prices: costs charged on the absolute value, stops on the losing side", {
  neg <- cbind(Open = -20, High = c(-20, -20, -20, -18.5, -20),
               Low = c(-20, -20, -20, -21.5, -20), Close = -20)
  units <- list(relative = FALSE, size_type = "units", size = 1)
  # A flat round trip costs: buy 1 % above -20, sell 1 % below, 1 % fees.
  flat <- neg[c(1, 2, 3, 5, 5), ]
  tr <- do.call(backtest, c(list(flat, c(1, 1, 1, 1, 0), commission = 0.01, slippage = 0.01),
                            units))$trades
  expect_equal(c(tr$EntryFill, tr$ExitFill, tr$Fees, tr$PnL), c(-19.8, -20.2, 0.4, -0.8))
  # A long at -20 has its 5 % stop at -21, a short its stop at -19 and its
  # target at -21 (not at -19, -21 and -19, which the flat bars before bar 4
  # would have fired at once).
  for (fun in c("backtest", "portfolio")) {
    got <- do.call(exec_both, c(list(neg, c(1, 1, 1, 1, 0), stop_loss = 0.05), units))[[fun]]
    expect_identical(c(got$ExitPrice, got$Reason, got$Exit), c(-21, 3, 4), label = fun)
    got <- do.call(exec_both, c(list(neg, c(-1, -1, -1, -1, 0), stop_loss = 0.05), units))[[fun]]
    expect_identical(c(got$ExitPrice, got$Reason, got$Exit), c(-19, 2, 4), label = fun)
    got <- do.call(exec_both, c(list(neg, c(-1, -1, -1, -1, 0), profit_target = 0.05),
                                units))[[fun]]
    expect_identical(c(got$ExitPrice, got$Reason, got$Exit), c(-21, 11, 4), label = fun)
  }
  # The trade simulations keep the factor as it is: 0.95 x -20 = -19.
  expect_identical(simulate_trade(neg, 1, 4, 1, stop_loss = 0.05)$exit.reason, 1L)
  # Positive prices keep their levels.
  expect_identical(plot_level(-0.05, 20, 0.01), 19)
})

test_that("a slippage of 1 or more and a tick no level can reach are refused", {
  b <- exec_bars()
  ind <- c(0, 1, 1, 0, 0, 0)
  calls <- list(
    list(quote(backtest(b, ind, slippage = 1)), "slippage"),
    list(quote(backtest(b, ind, slippage = 1.5)), "slippage"),
    list(quote(backtest_portfolio(list(A = b), list(A = ind), slippage = 1)), "slippage"),
    list(quote(backtest(b, ind, tick_size = 1e-320)), "tick_size"),
    list(quote(backtest(b, ind, stop_loss = 0.05, tick_size = 1e-320)), "tick_size"),
    list(quote(backtest_portfolio(list(A = b), list(A = ind), tick_size = 1e-320)),
         "tick_size")
  )
  for (case in calls) {
    err <- expect_error(eval(case[[1]]), class = "vostrel_error_argument")
    expect_identical(err$argument, case[[2]])
    expect_match(conditionMessage(err), paste0("`", case[[2]], "`"), fixed = TRUE)
  }
  err <- expect_error(backtest(b, ind, tick_size = 1e-320), class = "vostrel_error_argument")
  expect_match(conditionMessage(err), "the largest level, 15.5 x (1 + 0), ", fixed = TRUE)
  # a sweep's rows fail alone, with the same words
  strategy <- function(ohlc, k) c(0, rep(1, k), rep(0, 5 - k))
  sw <- suppressWarnings(sweep_backtest(b, strategy, list(k = 2, tick_size = c(0.01, 1e-320),
                                                          slippage = c(0, 1))))
  sw <- sw[order(sw$tick_size, sw$slippage, decreasing = c(TRUE, FALSE), method = "radix"), ]
  expect_identical(is.na(sw$error), c(TRUE, FALSE, FALSE, FALSE))
  expect_match(sw$error[2], "`slippage` must be", fixed = TRUE)
  expect_match(sw$error[3], "`tick_size` must be a tick on which", fixed = TRUE)
  # just below 1, and a tick of 0 (no rounding) at any price, are fine
  expect_s3_class(backtest(b, ind, slippage = 0.999, tick_size = 0), "vostrel_backtest")
  expect_s3_class(backtest(b * 1e290, ind, tick_size = 1e-8), "vostrel_backtest")
})

test_that("a ruined account is liquidated at that close and stays flat", {
  # A 3x short on a price that runs from 100 to 400: the equity is 100, 70,
  # 10 and then -80 at the close of 160, where the short is bought back.
  p <- c(100, 110, 130, 160, 200, 300, 400)
  bars <- cbind(Open = p, High = p, Low = p, Close = p)
  bt <- backtest(bars, c(rep(-3, 6), 0), capital = 100, periods_per_year = 252)
  expect_equal(bt$equity, c(100, 70, 10, rep(-80, 4)))
  expect_identical(bt$ruined, 4L)
  expect_identical(bt$trades$Exit, 4L)
  expect_identical(bt$trades$ReasonLabel, "liquidation")
  expect_equal(bt$returns, c(0, -0.3, 10 / 70 - 1, -9, 0, 0, 0))
  s <- backtest_stats(bt)
  expect_equal(s$total_return, prod(1 + bt$returns) - 1)
  expect_equal(s$total_return, -1.8)
  expect_true(is.na(s$annual_return) && !is.nan(s$annual_return))
  expect_true(is.na(s$calmar) && !is.nan(s$calmar))
  # and no trade is entered after the ruin
  again <- backtest(bars, c(-3, -3, -3, -3, 0, 1, 0), capital = 100)
  expect_identical(nrow(again$trades), 1L)
  expect_identical(again$skipped, 1L)
})

test_that("an entry at a close of 0 in absolute mode is skipped, not NaN", {
  b <- cbind(Open = c(1, 0, 1, 2), High = c(1, 1, 1, 2), Low = c(0, 0, 0, 1),
             Close = c(0, 0.5, 1, 2))
  bt <- backtest(b, c(1, 1, 1, 0), relative = FALSE)
  expect_identical(bt$equity, c(0, 0, 0, 0))
  expect_identical(bt$skipped, 1L)
  expect_identical(nrow(bt$trades), 0L)
})

test_that("an equity-sized entry spends its size with the fees of both fills", {
  bars <- exec_bars()
  for (costs in list(list(commission = 0.01), list(commission_fixed = 0.05),
                     list(commission = 0.002, commission_fixed = 0.01, slippage = 0.003))) {
    bt <- do.call(backtest, c(list(bars, c(0, 1, 1, 0, 0, 0), size = 0.9), costs))
    tr <- bt$trades
    fee <- function(price) (costs[["commission"]] %||% 0) * tr$Units * price +
      (costs[["commission_fixed"]] %||% 0)
    # the value bought, its fee, and the exit's fee at the entry's fill price
    expect_equal(tr$Units * tr$EntryFill + 2 * fee(tr$EntryFill), 0.9,
                 info = paste(names(costs), collapse = " "))
  }
  # without costs the units are the equity over the price, as always
  expect_identical(backtest(bars, c(0, 1, 1, 0, 0, 0))$trades$Units, 1 / 11.2)
})
