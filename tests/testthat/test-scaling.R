# Scaling into and out of a position (scaling = "adjust"): hand-worked
# cases, the plain-R ledger on random cases, the default left as it was,
# the refused combinations, sweeps, the export and the report.

# Bars from opens and closes, the high and low at the larger and smaller.
scaling_bars <- function(open, close, high = pmax(open, close), low = pmin(open, close)) {
  cbind(Open = open, High = high, Low = low, Close = close)
}

# Half-hourly bars in UTC, 09:30 to 11:30 and 10:00 to 10:30 the next day,
# closing at 100 .. 106 and opening at the close before.
session_bars <- data.frame(
  Time = as.POSIXct(c("2024-01-08 09:30", "2024-01-08 10:00", "2024-01-08 10:30",
                      "2024-01-08 11:00", "2024-01-08 11:30", "2024-01-09 10:00",
                      "2024-01-09 10:30"), tz = "UTC"),
  scaling_bars(c(100, 100:105), 100:106))

test_that("scaling in, out, across zero, by a stop, in a session and again come out as worked by hand", {
  # Each case: the bars, the indicator, the arguments, the trades (entry and
  # exit bar, units, average entry fill, average exit fill, fees, PnL,
  # reason), every fill (bar, side, units, price, fees, reason) and the
  # equity of every bar, on a capital of 1000.
  # 1. In, 1 -> 2, half the equity a step and 1 of fixed fee a fill. Bar 1
  #    buys (500 - 2) / 100 = 4.98 at 100 (cash 501, equity 999); bar 3
  #    buys (0.5 * (501 + 4.98 * 125) - 2) / 125 = 4.478 at 125 (cash
  #    -59.75, equity -59.75 + 9.458 * 125 = 1122.5); bar 5 sells all 9.458
  #    at 150: cash 1357.95. Entry fill (498 + 559.75) / 9.458.
  # 2. Out, 2 -> 1, 10 units a step at the next open, 0.1 % commission: buys
  #    20 at the open of bar 2 (102, fee 2.04, cash -1042.04); the change on
  #    bar 3 sells half, 10 at the open of bar 4 (108, fee 1.08, cash
  #    36.88); the exit sells 10 at the open of bar 6 (114, fee 1.14): cash
  #    1175.74, PnL 20 * (111 - 102) - 4.26.
  # 3. Across zero, 2 -> -1, 10 units a step, 1 % slippage: buys 20 at 101
  #    (cash -1020); bar 3 sells the 20 at 89.1 and then 10 more, the
  #    short (cash 762, then 1653); bar 5 buys 10 back at 80.8 (cash 845).
  # 4. A stop of 10 % from the first fill (90) closes the scaled position
  #    of 20 units (10 at 100, 10 added at 105, 1 of fee a fill) on bar 3;
  #    the fall of the indicator to 1 on bar 4 trades nothing: the position
  #    stays flat until the indicator goes flat.
  cases <- list(
    scale_in = list(
      bars = scaling_bars(c(100, 100, 125, 125, 150), c(100, 100, 125, 125, 150)),
      ind = c(1, 1, 2, 2, 0),
      args = list(size = 0.5, commission_fixed = 1),
      trades = "1 5 9.458 111.836540495 150 3 357.95 signal",
      fills = c("1 buy 4.98 100 1 entry", "3 buy 4.478 125 1 add", "5 sell 9.458 150 1 signal"),
      equity = c(999, 999, 1122.5, 1122.5, 1357.95)),
    scale_out = list(
      bars = scaling_bars(c(100, 102, 106, 108, 112, 114), c(100, 104, 106, 110, 112, 114)),
      ind = c(2, 2, 1, 1, 0, 0),
      args = list(size = 10, size_type = "units", commission = 0.001, entry = "next_open"),
      trades = "2 6 20 102 111 4.26 175.74 signal",
      fills = c("2 buy 20 102 2.04 entry", "4 sell 10 108 1.08 reduce",
                "6 sell 10 114 1.14 signal"),
      equity = c(1000, 1037.96, 1077.96, 1136.88, 1156.88, 1175.74)),
    sign_change = list(
      bars = scaling_bars(c(100, 100, 90, 80, 80), c(100, 100, 90, 80, 80)),
      ind = c(2, 2, -1, -1, 0),
      args = list(size = 10, size_type = "units", slippage = 0.01),
      trades = c("1 3 20 101 89.1 0 -238 signal", "3 5 -10 89.1 80.8 0 83 signal"),
      fills = c("1 buy 20 101 0 entry", "3 sell 20 89.1 0 signal", "3 sell 10 89.1 0 entry",
                "5 buy 10 80.8 0 signal"),
      equity = c(980, 980, 753, 853, 845)),
    stop = list(
      bars = scaling_bars(c(100, 100, 105, 95, 95, 95), c(100, 105, 95, 95, 95, 95),
                          high = c(100, 105, 106, 95, 95, 95), low = c(100, 100, 88, 95, 95, 95)),
      ind = c(1, 2, 2, 1, 1, 0),
      args = list(size = 10, size_type = "units", commission_fixed = 1, stop_loss = 0.1),
      trades = "1 3 20 102.5 90 3 -253 stop loss, touched by the low",
      fills = c("1 buy 10 100 1 entry", "2 buy 10 105 1 add",
                "3 sell 20 90 1 stop loss, touched by the low"),
      equity = c(999, 1048, 747, 747, 747, 747)),
    # 5. A session from 10:00 to 11:00 UTC over two days (bars 1-5 and 6-7,
    #    half-hourly, bar 4 the first day's last inside): the signal of bar
    #    1, outside, enters at the close of bar 2, 10 at 101 (cash -10);
    #    the change to 3 on bar 5, outside, fills on bar 6, the first bar
    #    inside, towards the target then, 2: 10 more at 105 (cash -1060);
    #    the signal exit sells the 20 at 106.
    session = list(
      bars = session_bars,
      ind = c(1, 1, 1, 1, 3, 2, 0),
      args = list(size = 10, size_type = "units", session = c("10:00", "11:00"),
                  session_tz = "UTC"),
      trades = "2 7 20 103 106 0 60 signal",
      fills = c("2 buy 10 101 0 entry", "6 buy 10 105 0 add", "7 sell 20 106 0 signal"),
      equity = c(1000, 1000, 1010, 1020, 1030, 1040, 1060)),
    # 6. The same with flat_at_close: the position is closed at the close of
    #    bar 4, the session's last bar, and, as a trade without scaling, not
    #    opened again in the next session.
    session_close = list(
      bars = session_bars,
      ind = c(1, 1, 1, 1, 3, 2, 0),
      args = list(size = 10, size_type = "units", session = c("10:00", "11:00"),
                  session_tz = "UTC", flat_at_close = TRUE),
      trades = "2 4 10 101 103 0 20 session close",
      fills = c("2 buy 10 101 0 entry", "4 sell 10 103 0 session close"),
      equity = c(1000, 1000, 1010, rep(1020, 4))),
    # 7. Re-entry: a stop of 10 % from the first fill (90) closes the 20
    #    units on bar 3 (cash 800); a cooldown of 1 signals again at the
    #    close of bar 4, where the indicator still holds 2: 20 at 95 (cash
    #    -1100), sold at 100 on the signal exit.
    reenter = list(
      bars = scaling_bars(c(100, 100, 100, 92, 95, 100), c(100, 100, 92, 95, 100, 100),
                          low = c(100, 100, 88, 92, 95, 100)),
      ind = c(1, 2, 2, 2, 2, 0),
      args = list(size = 10, size_type = "units", stop_loss = 0.1, reenter = TRUE,
                  cooldown = 1L),
      trades = c("1 3 20 100 90 0 -200 stop loss, touched by the low",
                 "4 6 20 95 100 0 100 signal"),
      fills = c("1 buy 10 100 0 entry", "2 buy 10 100 0 add",
                "3 sell 20 90 0 stop loss, touched by the low", "4 buy 20 95 0 entry",
                "6 sell 20 100 0 signal"),
      equity = c(1000, 1000, 800, 800, 900, 900)),
    # 8. A limit order 2 % below the signal close of bar 1 (98) rests over
    #    bar 2 (low 99) and fills inside bar 3 at the level: 10 units, the
    #    target of the signal bar, 1 of fee (cash 19). The target rose to 2
    #    while it rested: the close of the fill bar catches up, 10 more at
    #    99 (cash -972, equity -972 + 20 * 99 = 1008); the rise to 3 on bar
    #    4 buys 10 at 104 (cash -2013); the exit sells the 30 at 108.
    limit_order = list(
      bars = scaling_bars(c(100, 100, 100, 99, 104, 106), c(100, 100, 99, 104, 106, 108),
                          high = c(100, 101, 100, 104, 106, 108),
                          low = c(100, 99, 97, 99, 104, 106)),
      ind = c(1, 2, 2, 3, 3, 0),
      args = list(size = 10, size_type = "units", commission_fixed = 1,
                  entry_order = "limit", entry_offset = 0.02, entry_expiry = 3L),
      trades = "3 6 30 100.333333333 108 4 226 signal",
      fills = c("3 buy 10 98 1 entry", "3 buy 10 99 1 add", "4 buy 10 104 1 add",
                "6 sell 30 108 1 signal"),
      equity = c(1000, 1000, 1008, 1107, 1167, 1226)),
    # 9. A stop order 1 % above the signal close (101) fills at the open of
    #    bar 2, 103, past its level: 20 units, 0.1 % commission (2.06, cash
    #    -1062.06). At the next open the first change to fill is that of the
    #    fill bar: the fall to 1 on bar 3 sells half at the open of bar 4,
    #    10 at 107 (fee 1.07, cash 6.87); the exit sells 10 at the open of
    #    bar 6, 111 (fee 1.11).
    stop_order_gap = list(
      bars = scaling_bars(c(100, 103, 104, 107, 109, 111), c(100, 104, 106, 108, 110, 112)),
      ind = c(2, 2, 1, 1, 0, 0),
      args = list(size = 10, size_type = "units", commission = 0.001, entry = "next_open",
                  entry_order = "stop", entry_offset = 0.01),
      trades = "2 6 20 103 109 4.24 115.76 signal",
      fills = c("2 buy 20 103 2.06 entry", "4 sell 10 107 1.07 reduce",
                "6 sell 10 111 1.11 signal"),
      equity = c(1000, 1017.94, 1057.94, 1086.87, 1106.87, 1115.76)),
    # 10. A limit order 5 % below the close (95) that the lows of its two
    #     bars (99) do not reach expires: no fill, one order cancelled.
    order_expires = list(
      bars = scaling_bars(rep(100, 4), rep(100, 4), low = c(100, 99, 99, 99)),
      ind = c(1, 2, 2, 0),
      args = list(size = 10, size_type = "units", entry_order = "limit",
                  entry_offset = 0.05, entry_expiry = 2L),
      trades = character(), fills = character(), equity = rep(1000, 4), cancelled = 1L),
    # 11. A limit order at 98 fills inside bar 2 on its way to the low, 95,
    #     which passes the stop 2 % below the fill (96.04): the 10 units
    #     close at 96.04 on the fill bar (cash 1000 - 981 + 959.4), before
    #     the close could add to them, and the run is not traded again.
    fill_and_stop = list(
      bars = scaling_bars(c(100, 100, 97, 97), c(100, 97, 97, 97), low = c(100, 95, 97, 97)),
      ind = c(1, 2, 2, 0),
      args = list(size = 10, size_type = "units", commission_fixed = 1, stop_loss = 0.02,
                  entry_order = "limit", entry_offset = 0.02),
      trades = "2 2 10 98 96.04 2 -21.6 stop loss, touched by the low",
      fills = c("2 buy 10 98 1 entry", "2 sell 10 96.04 1 stop loss, touched by the low"),
      equity = c(1000, 978.4, 978.4, 978.4))
  )
  show <- function(x) sprintf("%.12g", x)
  for (name in names(cases)) {
    k <- cases[[name]]
    bt <- do.call(backtest, c(list(k$bars, k$ind, scaling = "adjust"), k$args,
                              list(capital = 1000, benchmark = NULL)))
    tr <- bt$trades
    got <- paste(tr$Entry, tr$Exit, show(tr$Units), show(tr$EntryFill), show(tr$ExitFill),
                 show(tr$Fees), show(tr$PnL), tr$ReasonLabel)
    expect_identical(got, k$trades, label = paste(name, "trades"))
    expect_equal(tr$Return, tr$PnL / (abs(tr$Units) * tr$EntryFill), tolerance = 1e-12,
                 label = paste(name, "return"))
    f <- bt$fills
    got <- paste(f$Bar, f$Side, show(f$Units), show(f$Price), show(f$Fees), f$Reason)
    expect_identical(got, k$fills, label = paste(name, "fills"))
    expect_identical(setdiff(names(f), "Time"),
                     c("Trade", "Bar", "Side", "Units", "Price", "Fees", "Reason"))
    expect_equal(bt$equity, k$equity, tolerance = 1e-12, label = paste(name, "equity"))
    expect_equal(bt$fees, sum(f$Fees), tolerance = 1e-12, label = paste(name, "fees"))
    expect_identical(bt$cancelled, k$cancelled %||% 0L, label = paste(name, "cancelled"))
    if (name == "stop") stopped <- bt
  }
  # The stop is set from the first fill, 100, not from the average.
  bt <- stopped
  expect_identical(bt$trades$StopLoss, 0.1)
  expect_identical(bt$trades$ExitPrice, 90)
  expect_equal(bt$trades$Gain, 90 / 102.5 - 1, tolerance = 1e-12)
})

test_that("fills carry the bar times and without scaling nothing changes", {
  bars <- make_bars(60, 3, dates = as.Date("2021-01-04"), shape = "data.frame")
  ind <- rep(c(0, 1, 2, 2, 1, -1, -2, 0, 0, 0), 6)
  plain <- backtest(bars, ind)
  expect_null(plain$fills)
  none <- backtest(bars, ind, scaling = "none")
  none$call <- plain$call
  expect_identical(none, plain)
  bt <- backtest(bars, ind, scaling = "adjust", commission = 0.001)
  expect_identical(bt$fills$Time, bars$Date[bt$fills$Bar])
  expect_identical(names(bt$fills)[1:3], c("Trade", "Bar", "Time"))
  # A holding-time limit ends the position as without scaling.
  capped <- backtest(bars, c(1, 2, 2, 2, rep(0, 56)), scaling = "adjust", max_long = 2)
  expect_identical(capped$trades$Exit, 3L)
  expect_identical(capped$trades$ReasonLabel, "holding limit")
  expect_identical(capped$fills$Reason, c("entry", "add", "holding limit"))
  # One trade per run of one sign.
  expect_identical(nrow(bt$trades), 12L)
  expect_identical(sum(bt$fills$Reason == "entry"), 12L)
  # Long 1, 2, 2, 1: entry, add, reduce, close; short -1, -2: entry, add,
  # close.
  expect_identical(tabulate(bt$fills$Trade), rep(c(4L, 3L), 6))
  # On an indicator of 1, 0 and -1 only, scaling books the same trades
  # and account as without it, with entry orders too.
  ind1 <- sign(ind)
  runs <- expand.grid(entry = c("close", "next_open"), order = c("market", "limit", "stop"),
                      stringsAsFactors = FALSE)
  for (i in seq_len(nrow(runs))) {
    args <- list(bars, ind1, entry = runs$entry[i], entry_order = runs$order[i],
                 entry_offset = 0.002, entry_expiry = 2L, commission = 0.001,
                 slippage = 0.001, stop_loss = 0.01, profit_target = 0.015,
                 reenter = TRUE, borrow_rate = 0.05, benchmark = NULL)
    a <- do.call(backtest, c(args, scaling = "adjust"))
    b <- do.call(backtest, args)
    label <- paste(runs$entry[i], runs$order[i])
    expect_identical(a$trades, b$trades, label = label)
    expect_identical(a$equity, b$equity, label = label)
    expect_identical(a$fees, b$fees, label = label)
    expect_identical(a$cancelled, b$cancelled, label = label)
  }
})

# A scaled backtest() against ref_scaled_ledger(): the trades, the fills,
# the curve and the counts, and the money of the positions against the
# account's, bar the interest earned or paid while flat.
expect_scaled_matches <- function(bt, ref, financed, label, capital, relative = TRUE) {
  for (col in setdiff(names(ref$trades), if (!financed) "Financing")) {
    expect_equal(bt$trades[[col]], ref$trades[[col]], tolerance = 1e-10,
                 label = paste(label, col))
  }
  for (col in c("Trade", "Bar", "Side", "Units", "Price", "Fees")) {
    expect_equal(bt$fills[[col]], ref$fills[[col]], tolerance = 1e-10,
                 label = paste(label, "fills", col))
  }
  for (part in c("returns", "equity", "skipped", "ruined", "cancelled")) {
    expect_equal(unclass(bt[[part]]), ref[[part]], tolerance = 1e-10,
                 label = paste(label, part))
  }
  if (financed) expect_equal(bt$financing, ref$financing, tolerance = 1e-10)
  final <- if (relative) bt$equity[length(bt$equity)] else capital + bt$equity[length(bt$equity)]
  flat <- (bt$financing %||% 0) - sum(bt$trades$Financing %||% 0)
  expect_equal(capital + sum(bt$trades$PnL) - flat, final, tolerance = 1e-9,
               label = paste(label, "conservation"))
}

test_that("scaled positions agree with the plain-R ledger", {
  seen <- c(add = 0, reduce = 0, level = 0, ruin = 0, margin = 0)
  for (seed in 1:30) {
    set.seed(seed)
    n <- 80
    bars <- make_bars(n, seed, volatility = 0.03)
    ind <- sample(-2:2, n, replace = TRUE)
    ind <- ind[cumsum(stats::rbinom(n, 1, 0.35)) + 1L][seq_len(n)]
    ind[is.na(ind)] <- 0
    # Holding-time limits act on the indicator first.
    caps <- if (seed %% 3 == 2) {
      list(max_long = 6, min_short = 3, discard_overridden = seed %% 2 == 0)
    }
    target <- do.call(cap_duration, c(list(ind), caps))
    m <- nrow(trades_from_indicator(sign(target)))
    pick <- function(p) ifelse(stats::runif(m) < 0.5, NA_real_, stats::runif(m, 0.005, p))
    levels <- list(stop_loss = pick(0.05), stop_trailing = pick(0.05),
                   profit_target = pick(0.08),
                   max_duration = ifelse(stats::runif(m) < 0.7, 0L, sample(1:6, m, TRUE)))
    size_type <- c("equity", "value", "units")[seed %% 3 + 1]
    size <- switch(size_type, equity = stats::runif(1, 0.3, 1.5), value = 50, units = 0.7)
    financed <- seed %% 4 == 0
    times <- as.Date("2022-01-03") + c(0, cumsum(sample(c(1, 1, 1, 3), n - 1, TRUE)))
    args <- list(
      entry = if (seed %% 2 == 0) "next_open" else "close",
      commission = stats::runif(1, 0, 0.003), commission_fixed = 0.001 * (seed %% 3 == 1),
      slippage = stats::runif(1, 0, 0.002), capital = 100, size = size,
      size_type = size_type, whole_units = seed %% 5 == 0 && size_type != "units",
      relative = seed %% 7 != 0, tick_size = if (seed %% 6 == 0) 0.01 else 0,
      borrow_rate = if (financed) 0.5 else 0, cash_rate = if (financed) 0.3 else 0,
      cash_interest = seed %% 8 == 0, maintenance_margin = if (seed %% 5 == 1) 0.6 else 0)
    if (args$whole_units) args$size <- args$size * 20
    ohlc <- data.frame(Date = times, bars)
    bt <- do.call(backtest, c(list(ohlc, ind, scaling = "adjust"), levels, args, caps,
                              list(benchmark = NULL)))
    s <- ledger_settings(
      tick_size = args$tick_size, next_open = args$entry == "next_open",
      commission = args$commission, commission_fixed = args$commission_fixed,
      slippage = args$slippage, capital = args$capital, size = args$size,
      size_type = match(size_type, c("equity", "value", "units")) - 1L,
      whole_units = args$whole_units, relative = args$relative)
    s <- c(s, args[c("borrow_rate", "cash_rate", "cash_interest", "maintenance_margin")],
           list(times = as.numeric(times) * 86400))
    ref <- ref_scaled_ledger(bars, target, s, levels)
    expect_scaled_matches(bt, ref, financed, paste("seed", seed), args$capital, args$relative)
    seen <- seen + c(any(ref$fills$Kind == 2L), any(ref$fills$Kind == 3L),
                     any(ref$trades$Reason %in% 1:13), any(ref$trades$Reason == 14L),
                     any(ref$trades$Reason == 15L))
  }
  # The cases reach every kind of fill and exit.
  expect_true(all(seen[c("add", "reduce", "level")] > 5), label = paste(seen, collapse = " "))
  expect_true(all(seen[c("ruin", "margin")] > 0), label = paste(seen, collapse = " "))
})

test_that("scaled positions in sessions and with re-entry agree with the plain-R ledger", {
  # Half-hourly bars around the clock in UTC, a day session or one over
  # midnight, with and without flat_at_close, re-entry after stops,
  # targets and time limits with cooldowns, financing now and then.
  seen <- c(session_close = 0, reentered = 0, ruin_or_margin = 0)
  for (seed in 1:24) {
    set.seed(500 + seed)
    n <- 120
    times <- as.POSIXct("2024-01-08 00:00", tz = "UTC") + 1800 * (0:(n - 1))
    bars <- make_bars(n, 500 + seed, volatility = 0.02)
    ind <- sample(-2:2, n, replace = TRUE)
    ind <- ind[cumsum(stats::rbinom(n, 1, 0.3)) + 1L][seq_len(n)]
    ind[is.na(ind)] <- 0
    session <- list(c("08:00", "17:30"), c("20:00", "04:00"))[[seed %% 2 + 1]]
    # The codes of the bars: inside from start to end, 2 on the last bar
    # inside before one outside (the bars run without gaps).
    minute <- as.POSIXlt(times)$hour * 60 + as.POSIXlt(times)$min
    from <- sum(as.integer(strsplit(session[1], ":")[[1]]) * c(60, 1))
    to <- sum(as.integer(strsplit(session[2], ":")[[1]]) * c(60, 1))
    inside <- if (from <= to) minute >= from & minute <= to else minute >= from | minute <= to
    codes <- as.integer(inside) + (inside & !c(inside[-1], FALSE))
    m <- nrow(trades_from_indicator(sign(ind)))
    pick <- function(p) ifelse(stats::runif(m) < 0.4, NA_real_, stats::runif(m, 0.003, p))
    levels <- list(stop_loss = pick(0.03), stop_trailing = pick(0.03),
                   profit_target = pick(0.05),
                   max_duration = ifelse(stats::runif(m) < 0.6, 0L, sample(1:6, m, TRUE)))
    financed <- seed %% 3 == 0
    args <- list(
      entry = if (seed %% 4 < 2) "next_open" else "close",
      commission = 0.001, slippage = 0.0005, capital = 100,
      size = c(0.6, 1.2)[seed %% 2 + 1], reenter = seed %% 5 != 0,
      cooldown = (seed %/% 2) %% 3, flat_at_close = (seed %/% 3) %% 2 == 1,
      borrow_rate = if (financed) 0.5 else 0, cash_rate = if (financed) 0.3 else 0,
      maintenance_margin = if (seed %% 7 == 1) 0.5 else 0)
    ohlc <- data.frame(Time = times, bars)
    bt <- do.call(backtest, c(list(ohlc, ind, scaling = "adjust", session = session,
                                   session_tz = "UTC"), levels, args, list(benchmark = NULL)))
    s <- ledger_settings(next_open = args$entry == "next_open", commission = 0.001,
                         slippage = 0.0005, capital = 100, size = args$size,
                         reenter = args$reenter, cooldown = args$cooldown)
    s <- c(s, args[c("borrow_rate", "cash_rate", "maintenance_margin", "flat_at_close")],
           list(times = as.numeric(times), session = codes))
    ref <- ref_scaled_ledger(bars, ind, s, levels)
    expect_scaled_matches(bt, ref, financed, paste("seed", seed), 100)
    seen <- seen + c(sum(ref$trades$Reason == 16L), ref$reentered,
                     any(ref$trades$Reason %in% 14:15))
  }
  expect_true(all(seen[c("session_close", "reentered")] > 0),
              label = paste(names(seen), seen, collapse = ", "))
})

test_that("scaled positions opened by entry orders agree with the plain-R ledger", {
  # Limit and stop orders at random offsets (0 now and then) and expiries,
  # half the cases in a session (a day one or one over midnight, with and
  # without flat_at_close) on half-hourly bars, the others on days; fills
  # at the close or the next open, re-entry, whole units, ticks, financing
  # and margin calls now and then.
  seen <- c(cancelled = 0, caught_up = 0, fill_bar_exit = 0, add = 0, reduce = 0,
            reentered = 0, session_close = 0)
  for (seed in 1:30) {
    set.seed(900 + seed)
    n <- 100
    sessioned <- seed %% 2 == 0
    times <- if (sessioned) {
      as.POSIXct("2024-01-08 00:00", tz = "UTC") + 1800 * (0:(n - 1))
    } else {
      as.POSIXct(as.Date("2022-01-03") + c(0, cumsum(sample(c(1, 1, 1, 3), n - 1, TRUE))))
    }
    bars <- make_bars(n, 900 + seed, volatility = 0.02)
    ind <- sample(-2:2, n, replace = TRUE)
    ind <- ind[cumsum(stats::rbinom(n, 1, 0.35)) + 1L][seq_len(n)]
    ind[is.na(ind)] <- 0
    m <- nrow(trades_from_indicator(sign(ind)))
    pick <- function(p) ifelse(stats::runif(m) < 0.5, NA_real_, stats::runif(m, 0.003, p))
    levels <- list(stop_loss = pick(0.03), stop_trailing = pick(0.03),
                   profit_target = pick(0.05),
                   max_duration = ifelse(stats::runif(m) < 0.7, 0L, sample(1:6, m, TRUE)))
    order <- c("limit", "stop")[seed %% 4 %/% 2 + 1]
    financed <- seed %% 5 == 0
    whole <- seed %% 3 == 0
    args <- list(
      entry = if (seed %% 3 == 1) "next_open" else "close", entry_order = order,
      entry_offset = if (seed %% 7 == 3) 0 else stats::runif(1, 0, 0.01),
      entry_expiry = sample(1:4, 1), reenter = seed %% 4 != 1, cooldown = seed %% 3,
      commission = 0.001, commission_fixed = 0.001 * (seed %% 6 == 1), slippage = 0.0005,
      capital = 100, size = if (whole) 20 else c(0.6, 1.2)[seed %% 2 + 1],
      whole_units = whole, tick_size = if (seed %% 4 == 3) 0.01 else 0,
      borrow_rate = if (financed) 0.5 else 0, cash_rate = if (financed) 0.3 else 0,
      maintenance_margin = if (seed %% 9 == 1) 0.5 else 0)
    s <- ledger_settings(
      tick_size = args$tick_size, next_open = args$entry == "next_open",
      entry_order = match(order, c("limit", "stop")), entry_offset = args$entry_offset,
      entry_expiry = args$entry_expiry, reenter = args$reenter, cooldown = args$cooldown,
      commission = 0.001, commission_fixed = args$commission_fixed, slippage = 0.0005,
      capital = 100, size = args$size, whole_units = whole)
    s <- c(s, args[c("borrow_rate", "cash_rate", "maintenance_margin")],
           list(times = as.numeric(times)))
    session_args <- NULL
    if (sessioned) {
      session <- list(c("08:00", "17:30"), c("20:00", "04:00"))[[seed %/% 2 %% 2 + 1]]
      minute <- as.POSIXlt(times)$hour * 60 + as.POSIXlt(times)$min
      from <- sum(as.integer(strsplit(session[1], ":")[[1]]) * c(60, 1))
      to <- sum(as.integer(strsplit(session[2], ":")[[1]]) * c(60, 1))
      inside <- if (from <= to) minute >= from & minute <= to else minute >= from | minute <= to
      flat <- seed %/% 4 %% 2 == 1
      session_args <- list(session = session, session_tz = "UTC", flat_at_close = flat)
      s <- c(s, list(session = as.integer(inside) + (inside & !c(inside[-1], FALSE)),
                     flat_at_close = flat))
    }
    ohlc <- data.frame(Time = times, bars)
    bt <- do.call(backtest, c(list(ohlc, ind, scaling = "adjust"), levels, args, session_args,
                              list(benchmark = NULL)))
    ref <- ref_scaled_ledger(bars, ind, s, levels)
    expect_scaled_matches(bt, ref, financed, paste("seed", seed), 100)
    entries <- ref$fills[ref$fills$Kind == 1L, ]
    changes <- ref$fills[ref$fills$Kind %in% 2:3, ]
    seen <- seen + c(ref$cancelled > 0,
                     any(paste(changes$Trade, changes$Bar) %in%
                           paste(entries$Trade, entries$Bar)),
                     any(ref$trades$Entry == ref$trades$Exit & ref$trades$Reason %in% 1:13),
                     any(ref$fills$Kind == 2L), any(ref$fills$Kind == 3L), ref$reentered > 0,
                     any(ref$trades$Reason == 16L))
  }
  # The cases reach cancelled orders, changes caught up at the close of the
  # fill bar, exits on the fill bar, every kind of fill and re-entries.
  expect_true(all(seen > 0), label = paste(names(seen), seen, collapse = ", "))
})

test_that("in a session, an indicator of -1, 0 and 1 scales into the trades booked without scaling", {
  n <- 150
  times <- as.POSIXct("2024-01-08 00:00", tz = "UTC") + 1800 * (0:(n - 1))
  ohlc <- data.frame(Time = times, make_bars(n, 77, volatility = 0.02))
  ind <- rep(c(0, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, 0, 0, 0), 10)
  runs <- expand.grid(entry = c("close", "next_open"), flat = c(FALSE, TRUE),
                      order = c("market", "limit", "stop"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(runs))) {
    args <- list(ohlc, ind, entry = runs$entry[i], entry_order = runs$order[i],
                 entry_offset = 0.002, entry_expiry = 3L, session = c("09:00", "15:00"),
                 session_tz = "UTC", flat_at_close = runs$flat[i], stop_loss = 0.01,
                 reenter = TRUE, cooldown = 1L, commission = 0.001, benchmark = NULL)
    a <- do.call(backtest, c(args, scaling = "adjust"))
    b <- do.call(backtest, args)
    label <- paste(runs$entry[i], runs$flat[i], runs$order[i])
    expect_identical(a$trades, b$trades, label = label)
    expect_identical(a$equity, b$equity, label = label)
    expect_identical(a$skipped, b$skipped, label = label)
    expect_identical(a$cancelled, b$cancelled, label = label)
  }
})

test_that("scaling plays entry orders, and is refused where it is not played yet", {
  bars <- make_bars(30, 2)
  ind <- rep(c(0, 1, 2, 0, -1), 6)
  # Limit and stop entry orders open scaled positions: each first fill is
  # an order's, on the bars it works (of each five bars, the long run's
  # order works on the third and fourth, the short's on the first after).
  for (order in c("limit", "stop")) {
    bt <- backtest(bars, ind, scaling = "adjust", entry_order = order, entry_offset = 0.005,
                   entry_expiry = 2L, benchmark = NULL)
    first <- bt$fills[bt$fills$Reason == "entry", ]
    expect_gt(nrow(first), 5)
    expect_identical(first$Bar, bt$trades$Entry)
    expect_true(all(first$Bar %% 5L %in% c(3L, 4L, 1L)))
    # Each of the 11 runs (the last bar's signal is none) opens a position
    # or cancels its order.
    expect_gt(bt$cancelled, 0)
    expect_identical(nrow(bt$trades) + bt$cancelled + bt$skipped, 11L)
  }
  expect_error(backtest(bars, ind, scaling = "more"), "`scaling`",
               class = "vostrel_error_argument")
  # backtest_portfolio() plays scaling (see test-portfolio-scaling.R).
  universe <- list(A = bars, B = bars)
  pf <- backtest_portfolio(universe, list(A = ind, B = ind), scaling = "adjust")
  expect_true(nrow(pf$fills) > nrow(pf$trades))
  expect_no_error(backtest_portfolio(universe, list(A = ind, B = ind), scaling = "none"))
})

test_that("sweeps take scaling as a grid column, its rows played one by one", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  bars <- make_bars(200, 11, shape = "data.frame")
  strategy <- function(ohlc, n) {
    ind <- sweep_test_strategy(ohlc, n)
    ind[ind > 0 & ohlc$Close > stats::median(ohlc$Close)] <- 2
    ind
  }
  grid <- expand.grid(n = c(5, 10), scaling = c("none", "adjust"))
  sw <- sweep_backtest(bars, strategy, grid, commission = 0.001)
  ref <- do.call(rbind, lapply(seq_len(nrow(grid)), function(i) {
    bt <- backtest(bars, strategy(bars, grid$n[i]), scaling = as.character(grid$scaling[i]),
                   commission = 0.001)
    backtest_stats(bt)[stat_names]
  }))
  expect_identical(sweep_in_grid_order(sw), ref)
  expect_false(identical(ref[1, ], ref[3, ]))
  # Entry orders beside scaling, the order a grid column: each row as
  # backtest() plays it, cancelled orders included.
  grid <- expand.grid(n = c(5, 10), scaling = c("none", "adjust"),
                      entry_order = c("limit", "stop"), stringsAsFactors = FALSE)
  sw <- sweep_backtest(bars, strategy, grid, entry_offset = 0.003, entry_expiry = 2L,
                       commission = 0.001)
  bts <- lapply(seq_len(nrow(grid)), function(i) {
    backtest(bars, strategy(bars, grid$n[i]), scaling = grid$scaling[i],
             entry_order = grid$entry_order[i], entry_offset = 0.003, entry_expiry = 2L,
             commission = 0.001)
  })
  ref <- do.call(rbind, lapply(bts, function(bt) backtest_stats(bt)[stat_names]))
  expect_identical(sweep_in_grid_order(sw), ref)
  expect_identical(sw$cancelled[order(as.integer(row.names(sw)))],
                   vapply(bts, function(bt) bt$cancelled, 1L))
  expect_false(identical(ref[5, ], ref[7, ]))
  # A grid that leaves scaling at "none", spelt out, stays on the native batch.
  expect_sweep_on_batch(bars, strategy, data.frame(n = c(5, 10), scaling = "none"),
                        function(row) strategy(bars, row$n), commission = 0.001)
})

test_that("write_trades() writes the fills beside the trades, and the report shows them", {
  bars <- make_bars(40, 4, dates = as.Date("2021-01-04"), shape = "data.frame")
  ind <- rep(c(0, 1, 2, 2, 1, 0, -1, -2), 5)
  bt <- backtest(bars, ind, scaling = "adjust", commission = 0.001)
  path <- tempfile(fileext = ".csv")
  expect_identical(write_trades(bt, path), path)
  fills_path <- sub("\\.csv$", "-fills.csv", path)
  back <- utils::read.csv(fills_path)
  expect_identical(back$Units, bt$fills$Units)
  expect_identical(back$Price, bt$fills$Price)
  expect_identical(back$Reason, bt$fills$Reason)
  expect_identical(back$Time, format(bt$fills$Time))
  expect_identical(nrow(utils::read.csv(path)), nrow(bt$trades))
  # `what` picks one table; a connection takes one table only.
  one <- tempfile(fileext = ".csv")
  write_trades(bt, one, what = "fills")
  expect_identical(utils::read.csv(one)$Price, bt$fills$Price)
  expect_false(file.exists(sub("\\.csv$", "-fills.csv", one)))
  expect_error(write_trades(backtest(bars, ind), tempfile(), what = "fills"),
               class = "vostrel_error_argument")
  html <- tempfile(fileext = ".html")
  backtest_report(bt, html)
  text <- paste(readLines(html), collapse = "\n")
  expect_match(text, sprintf("Fills (%d)", nrow(bt$fills)), fixed = TRUE)
  plain <- tempfile(fileext = ".html")
  backtest_report(backtest(bars, ind), plain)
  expect_false(grepl("Fills (", paste(readLines(plain), collapse = "\n"), fixed = TRUE))
})

test_that("print() counts the fills and walk_forward() stitches them to its trades", {
  bars <- make_bars(40, 4, dates = as.Date("2021-01-04"), shape = "data.frame")
  ind <- rep(c(0, 1, 2, 2, 1, 0, -1, -2), 5)
  out <- paste(capture.output(print(backtest(bars, ind, scaling = "adjust"))), collapse = "\n")
  expect_match(out, "\n  34 fills of scaled positions (see `fills`)\n", fixed = TRUE)
  expect_false(grepl("fills", paste(capture.output(print(backtest(bars, ind))), collapse = "\n")))

  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  long <- make_bars(220, 12, shape = "data.frame")
  strategy <- function(ohlc, n) {
    ind <- sweep_test_strategy(ohlc, n)
    ifelse(ohlc$Close > stats::median(ohlc$Close), 2 * ind, ind)
  }
  wf <- walk_forward(long, strategy, list(n = c(5, 10)), train = 60, test = 40,
                     scaling = "adjust", commission = 0.001)
  bt <- wf$backtest
  f <- bt$fills
  expect_gt(nrow(bt$trades), 3)
  # Every position's fills, renumbered to the stitched rows, run from its
  # entry to its exit bar and pay its fees; the times are the bars'.
  expect_identical(unique(f$Trade), seq_len(nrow(bt$trades)))
  expect_identical(f$Bar[f$Reason == "entry"], bt$trades$Entry)
  expect_identical(unname(vapply(split(f$Bar, f$Trade), max, 1L)), bt$trades$Exit)
  expect_equal(unname(vapply(split(f$Fees, f$Trade), sum, 1)), bt$trades$Fees,
               tolerance = 1e-12)
  expect_identical(f$Time, bt$index[f$Bar])
  expect_match(paste(capture.output(print(bt)), collapse = "\n"),
               sprintf("%d fills of scaled positions", nrow(f)), fixed = TRUE)
  expect_null(walk_forward(long, strategy, list(n = c(5, 10)), train = 60, test = 40)$
                backtest$fills)
  # With a stop entry order the windows' positions open by their orders'
  # fills and are stitched the same way.
  wf <- walk_forward(long, strategy, list(n = c(5, 10)), train = 60, test = 40,
                     scaling = "adjust", entry_order = "stop", entry_offset = 0.002,
                     entry_expiry = 3L, commission = 0.001)
  bt <- wf$backtest
  f <- bt$fills
  expect_gt(nrow(bt$trades), 3)
  expect_identical(unique(f$Trade), seq_len(nrow(bt$trades)))
  expect_identical(f$Bar[f$Reason == "entry"], bt$trades$Entry)
  expect_equal(unname(vapply(split(f$Fees, f$Trade), sum, 1)), bt$trades$Fees,
               tolerance = 1e-12)
})
