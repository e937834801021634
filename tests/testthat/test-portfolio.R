# backtest_portfolio(): the invariants that tie it to backtest(), the shared
# cash account worked out by hand, time alignment and the errors that name
# an instrument.

pf_cases <- list(
  plain = list(),
  stops = list(stop_loss = 0.02, stop_trailing = 0.03, profit_target = 0.05, tick_size = 0.01),
  costs_next_open = list(entry = "next_open", commission = 1e-3, commission_fixed = 0.01,
                         slippage = 5e-4, stop_loss = 0.03, max_duration = 4L),
  value_whole = list(size = 50, size_type = "value", whole_units = TRUE, capital = 1000),
  units_absolute = list(size = 2, size_type = "units", relative = FALSE,
                        profit_target = 0.04),
  capped = list(min_long = 3, max_short = 2, size = 0.7),
  # Ruined on time 74 with a trade open, which is closed at that close.
  ruin = list(size = 20, slippage = 1e-3, commission_fixed = 1e-3)
)

test_that("a portfolio of one instrument is backtest() on it", {
  bars <- pf_universe(1, 300)
  ind <- lapply(pf_indicators(bars), function(v) v * c(1, 0.5)[1 + (seq_along(v) %% 2)])
  for (name in names(pf_cases)) {
    args <- pf_cases[[name]]
    bt <- do.call(backtest, c(list(bars$S1, ind$S1), args))
    pf <- do.call(backtest_portfolio, c(list(bars, ind, cash_limit = "borrow"), args))
    expect_identical(pf$trades$Symbol, rep("S1", nrow(bt$trades)), label = name)
    expect_identical(pf$trades[-1], bt$trades, label = name)
    for (part in c("returns", "equity", "drawdown", "index", "skipped", "ruined", "fees")) {
      expect_identical(pf[[part]], bt[[part]], label = paste(name, part))
    }
    expect_equal(backtest_stats(pf), backtest_stats(bt), label = name)
  }
})

test_that("an entry of all the equity is cut or skipped by no cash limit", {
  # With costs, the spend of an entry sized to all the equity, worked back
  # from its units, exceeds the free cash by an ulp or so on several entries
  # of these lists: such an entry fits, as it does in backtest().
  bars <- pf_universe(1, 120, seed = 22)
  ind <- pf_indicators(bars, seed = 22)
  for (entry in c("close", "next_open")) {
    args <- list(entry = entry, commission = 1e-3, commission_fixed = 0.01, slippage = 5e-4,
                 size = 1, size_type = "equity", capital = 1000)
    bt <- do.call(backtest, c(list(bars$S1, ind$S1), args))
    for (limit in c("cut", "skip", "borrow")) {
      label <- paste(entry, limit)
      pf <- do.call(backtest_portfolio, c(list(bars, ind, cash_limit = limit), args))
      expect_identical(pf$trades[-1], bt$trades, label = label)
      expect_identical(pf$equity, bt$equity, label = label)
      expect_identical(c(pf$cut, pf$skipped), c(0L, bt$skipped), label = label)
      # The exit fees kept back stay in the cash.
      expect_gte(min(pf$cash), 0, label = label)
    }
  }
})

test_that("separate accounts are the sum of separate backtests on any calendars", {
  bars <- pf_universe(3, 200, holidays = list(c(5, 17, 40), integer(), 100:104))
  ind <- pf_indicators(bars)
  times <- sort(unique(do.call(c, lapply(bars, `[[`, "Date"))))
  for (name in names(pf_cases)[c(1, 2, 3, 6)]) {
    args <- pf_cases[[name]]
    capital <- args$capital %||% 3
    args$capital <- NULL
    pf <- do.call(backtest_portfolio, c(list(bars, ind, capital = capital,
                                             cash_sharing = FALSE, cash_limit = "borrow"), args))
    ref <- do.call(pf_sum_of_backtests, c(list(bars, ind, times, capital), args))
    expect_identical(pf$index, times)
    # Booked one instrument at a time, the trades still come in the order of
    # their entry times, instruments in the order of `bars` on a tie.
    entry_time <- pf$trades$EntryTime
    expect_identical(order(entry_time, match(pf$trades$Symbol, names(bars))),
                     seq_len(nrow(pf$trades)), label = name)
    expect_equal(pf$equity, ref, tolerance = 1e-12, label = name)
    single <- do.call(backtest, c(list(bars$S2, ind$S2, capital = capital / 3), args))
    expect_equal(pf$trades[pf$trades$Symbol == "S2", -1], single$trades, ignore_attr = TRUE,
                 label = name)
  }
})

test_that("the value matrix, made when first read, is each position's units at its last close", {
  bars <- pf_universe(3, 150, holidays = list(c(5, 17, 40), integer(), 60:64))
  ind <- pf_indicators(bars)
  pf <- backtest_portfolio(bars, ind, stop_trailing = 0.03, entry = "next_open", capital = 3)
  expect_identical(dimnames(pf$value), list(NULL, names(bars)))
  # Written out and read back, it is a plain matrix, identical to the one
  # read in place; a copy changed leaves it as it was.
  plain <- unserialize(serialize(pf, NULL))
  expect_false(is.null(plain$value))
  copy <- pf$value
  copy[1, ] <- 1
  expect_identical(pf, plain)
  expect_false(identical(copy, pf$value))
  ref <- matrix(0, length(pf$index), 3, dimnames = list(NULL, names(bars)))
  tr <- pf$trades
  for (j in seq_len(nrow(tr))) {
    s <- tr$Symbol[j]
    held <- seq_len(match(tr$ExitTime[j], pf$index) - 1L)
    held <- held[held >= match(tr$EntryTime[j], pf$index)]
    last <- findInterval(as.numeric(pf$index[held]), as.numeric(bars[[s]]$Date))
    ref[held, s] <- tr$Units[j] * bars[[s]]$Close[last]
  }
  expect_identical(pf$value, ref)
})

test_that("the money is conserved and shared cash without leverage never goes below 0", {
  bars <- pf_universe(4, 250, holidays = list(integer(), c(3, 9, 60), 200:210))
  both <- pf_indicators(bars)
  long <- pf_indicators(bars, seed = 5, short = FALSE)
  grid <- expand.grid(entry = c("close", "next_open"), limit = c("cut", "skip", "borrow"),
                      size = c(0.2, 0.5), stringsAsFactors = FALSE)
  for (r in seq_len(nrow(grid))) {
    g <- grid[r, ]
    label <- paste(g, collapse = "/")
    run <- function(ind) {
      backtest_portfolio(bars, ind, entry = g$entry, cash_limit = g$limit, size = g$size,
                         commission = 1e-3, commission_fixed = 0.001, slippage = 1e-4,
                         stop_loss = 0.04, capital = 10)
    }
    for (pf in list(run(both), run(long))) {
      n <- length(pf$equity)
      expect_equal(10 + sum(pf$trades$PnL), pf$equity[n], tolerance = 1e-12, label = label)
      # Flat at the end: every position closed on the last bar of its data.
      expect_equal(pf$cash[n], pf$equity[n], tolerance = 1e-12, label = label)
      expect_equal(pf$cash + rowSums(pf$value), pf$equity, tolerance = 1e-12, label = label)
    }
    pf <- run(long)
    if (g$limit == "borrow") {
      if (g$size == 0.5) expect_lt(min(pf$cash), 0)  # four halves of the equity borrow
    } else {
      expect_gte(min(pf$cash), 0, label = label)
      if (g$size == 0.5) {
        counted <- if (g$limit == "cut") pf$cut else pf$skipped
        expect_gt(counted, 0, label = label)
      }
    }
  }
})

test_that("two instruments on different calendars book cash as worked out by hand", {
  days <- as.Date("2021-03-01") + 0:5
  flat <- function(t, p) data.frame(Date = t, Open = p, High = p, Low = p, Close = p)
  bars <- list(A = flat(days, c(10, 11, 12, 11, 13, 14)),
               B = flat(days[-3], c(20, 22, 24, 25, 26)))          # B has a holiday on day 3
  ind <- list(A = c(1, 1, 1, 0, 1, 0), B = c(0, 1, 1, 0, 0))
  pf <- backtest_portfolio(bars, ind, capital = 100, size = 0.5)
  # Day 1: A buys half of 100 at 10. Day 2: B wants half of 50 + 5 * 11 =
  # 105 at 22, but only the 50 of cash is free: cut to 50 / 22 units. Day 3:
  # B has no bar and is valued at 22. Day 4: A sells at 11. Day 5: B sells
  # at 25 first, then A buys half of the equity at 13 with the cash B freed.
  # Day 6: A sells at 14.
  ub <- 50 / 22
  cash5 <- 55 + ub * 25
  ua <- 0.5 * cash5 / 13
  cash <- c(50, 0, 0, 55, cash5 - ua * 13, cash5 - ua * 13 + ua * 14)
  equity <- c(100, 55 + 50, 60 + ub * 22, 55 + ub * 24, cash5, cash[6])
  expect_equal(pf$cash, cash, tolerance = 1e-14)
  expect_equal(pf$equity, equity, tolerance = 1e-14)
  expect_equal(unname(pf$value[, "B"]), c(0, 50, ub * 22, ub * 24, 0, 0), tolerance = 1e-14)
  expect_identical(pf$index, days)
  expect_identical(pf$trades$Symbol, c("A", "B", "A"))
  expect_identical(pf$trades$Entry, c(1L, 2L, 5L))
  expect_identical(pf$trades$Exit, c(4L, 4L, 6L))   # B's own bar 4 is day 5
  expect_identical(pf$trades$ExitTime, days[c(4, 5, 6)])
  expect_equal(pf$trades$Units, c(5, ub, ua), tolerance = 1e-14)
  expect_identical(pf$instruments$cut, c(0L, 1L))
  expect_identical(pf$cut, 1L)
  # Skipping instead of cutting leaves B out and its cash idle.
  skip <- backtest_portfolio(bars, ind, capital = 100, size = 0.5, cash_limit = "skip")
  expect_identical(skip$instruments$skipped, c(0L, 1L))
  expect_identical(skip$trades$Symbol, c("A", "A"))
})

test_that("a short ties up cash, and an entry on another's holiday values it at its last close", {
  days <- as.Date("2021-03-01") + 0:3
  flat <- function(t, p) data.frame(Date = t, Open = p, High = p, Low = p, Close = p)
  bars <- list(A = flat(days, c(10, 12, 11, 13)),
               B = flat(days[-3], c(20, 22, 25)))                 # B has a holiday on day 3
  ind <- list(A = c(-1, 0, 1, 0), B = c(1, 1, 0))
  pf <- backtest_portfolio(bars, ind, capital = 100, size = c(A = 0.5, B = 0.8))
  # Day 1: A sells 5 short at 10; the cash is 150 but the short ties up
  # twice its 50, so B's 0.8 of the equity of 100 is cut to the 50 free:
  # 2.5 units at 20. Day 2: A buys back at 12. Day 3: B has no bar and is
  # valued at 22; A wants half of 40 + 2.5 * 22 but only the 40 of cash is
  # free: 40 / 11 units. Day 4: both sell.
  ua <- 40 / 11
  expect_equal(pf$cash, c(100, 40, 0, 62.5 + ua * 13), tolerance = 1e-14)
  expect_equal(pf$equity, c(100, 95, 95, 62.5 + ua * 13), tolerance = 1e-14)
  expect_equal(as.vector(pf$value), c(-50, 0, 40, 0, 50, 55, 55, 0), tolerance = 1e-14)
  expect_identical(pf$trades$Symbol, c("A", "B", "A"))
  expect_equal(pf$trades$Units, c(-5, 2.5, ua), tolerance = 1e-14)
  expect_identical(pf$instruments$cut, c(1L, 1L))
})

test_that("bars and indicators are read in every form, and per-instrument settings apply", {
  bars <- pf_universe(3, 120, holidays = list(integer(), c(10, 11)))
  ind <- pf_indicators(bars)
  ref <- backtest_portfolio(bars, ind, stop_loss = 0.03)
  long <- do.call(rbind, Map(function(b, s) cbind(Symbol = s, b), bars, names(bars)))
  expect_identical(backtest_portfolio(long, ind, stop_loss = 0.03)$equity, ref$equity)
  times <- ref$index
  on_union <- sapply(names(bars), function(s) {
    v <- numeric(length(times))
    v[match(bars[[s]]$Date, times)] <- ind[[s]]
    v
  })
  expect_identical(backtest_portfolio(bars, on_union, stop_loss = 0.03)$equity, ref$equity)
  series <- xts::xts(on_union[, 3:1], times)
  expect_identical(backtest_portfolio(bars, series, stop_loss = 0.03)$equity, ref$equity)
  as_xts <- lapply(bars, function(b) xts::xts(as.matrix(b[-1]), b$Date))
  expect_identical(backtest_portfolio(as_xts, rev(ind), stop_loss = 0.03)$equity, ref$equity)

  # A named vector sets each instrument; the others keep theirs.
  per <- backtest_portfolio(bars, ind, stop_loss = c(S2 = NA, S1 = 0.03, S3 = 0.03))
  tr <- per$trades
  expect_true(all(is.na(tr$StopLoss[tr$Symbol == "S2"])))
  expect_true(all(tr$StopLoss[tr$Symbol != "S2"] == 0.03))
  levels <- list(S1 = 0.03, S2 = rep(0.01, nrow(bars$S2)), S3 = 0.03)
  tr <- backtest_portfolio(bars, ind, stop_loss = levels)$trades
  expect_true(all(tr$StopLoss[tr$Symbol == "S2"] == 0.01))
})

test_that("bad instruments are refused with an error that names them", {
  bars <- pf_universe(2, 60)
  ind <- pf_indicators(bars)
  shifted <- bars
  shifted$S2$Date <- rev(shifted$S2$Date)
  bad_times <- list(S1 = ind$S1, S2 = xts::xts(ind$S2, bars$S2$Date + 1))
  cases <- list(
    list(list(bars$S1, bars$S2), ind, "element 1 has no name"),
    list(stats::setNames(bars, c("S1", "S1")), ind, "`S1` twice"),
    list(bars, ind["S1"], "none for the instrument `S2`"),
    list(bars, c(ind, S3 = list(ind$S1)), "`S3`, which has no bars"),
    list(bars, bad_times, "Instrument `S2`: `indicators` must be a series on the times"),
    list(bars, list(S1 = ind$S1, S2 = ind$S2[-1]), "Instrument `S2`: `indicators` must be one position per bar"),
    list(shifted, ind, "Instrument `S2`: `bars` must be bars in strictly increasing time"),
    list(bars, xts::xts(cbind(S1 = ind$S1, S2 = ind$S2), bars$S1$Date + 1),
         "without 2020-01-01, a time of the bars of `S1`")
  )
  for (case in cases) {
    expect_error(backtest_portfolio(case[[1]], case[[2]]), class = "vostrel_error_argument",
                 regexp = case[[3]], fixed = TRUE)
  }
  expect_error(backtest_portfolio(bars, ind, stop_loss = c(S1 = 0.1, S4 = 0.1)),
               class = "vostrel_error_argument", regexp = "values without one for `S2`")
  expect_error(backtest_portfolio(bars, ind, commission = c(0.1, 0.2)),
               class = "vostrel_error_argument", regexp = "one per instrument named")
  expect_error(backtest_portfolio(bars, ind, commission = c(S1 = 0, S2 = -1)),
               class = "vostrel_error_argument", regexp = "Instrument `S2`: `commission`")
  expect_error(backtest_portfolio(bars, ind, size_type = "units"),
               class = "vostrel_error_argument", regexp = "`size` must be given")
  expect_error(backtest_portfolio(bars, ind, cash_limit = "lend"),
               class = "vostrel_error_argument", regexp = "`cash_limit`")
  holed <- bars
  holed$S2$Close[20] <- NA
  hold <- list(S1 = rep(1, 60), S2 = c(rep(0, 19), rep(1, 41)))
  # Separate accounts are booked one instrument at a time: the same message.
  for (sharing in c(TRUE, FALSE)) {
    expect_error(backtest_portfolio(holed, hold, check_bars = FALSE, cash_sharing = sharing),
                 class = "vostrel_error_argument",
                 regexp = "Instrument `S2`: `bars` has NA in `close` on bar 20")
  }
  expect_error(backtest_portfolio(holed, hold), class = "vostrel_error_argument",
               regexp = "Instrument `S2`: `bars` must be bars that can have happened")
})

test_that("a tick out of reach of an instrument's prices is the error backtest() gives", {
  # The largest |price| is a high, or with prices below 0 a low; the
  # message gives it, read from checked bars or not.
  below <- make_bars(60, seed = 2)
  below[] <- below - 200
  colnames(below) <- colnames(make_bars(1, seed = 1))
  for (s2 in list(make_bars(60, seed = 2), below)) {
    bars <- list(S1 = make_bars(60, seed = 1), S2 = s2)
    ind <- list(S1 = rep(1, 60), S2 = rep(1, 60))
    for (checked in c(TRUE, FALSE)) {
      single <- tryCatch(backtest(s2, ind$S2, tick_size = 1e-320, stop_loss = 0.1,
                                  relative = FALSE, check_bars = checked),
                         vostrel_error_argument = conditionMessage)
      expect_error(backtest_portfolio(bars, ind, tick_size = c(S1 = 0.01, S2 = 1e-320),
                                      stop_loss = 0.1, relative = FALSE, check_bars = checked),
                   class = "vostrel_error_argument",
                   regexp = paste0("Instrument `S2`: ", single), fixed = TRUE)
    }
  }
})

test_that("the native ledger checks what it is handed", {
  m <- make_bars(5, seed = 1)
  tl <- list(Entry = 1L, Exit = 3L, Side = 1L, Weight = 1, StopLoss = NA_real_,
             StopTrailing = NA_real_, ProfitTarget = NA_real_, MaxDuration = 0L)
  costs <- list(tick_size = 0, commission = 0, commission_fixed = 0, slippage = 0, size = 1,
                size_type = 0, whole_units = 0)
  call <- function(times = list(1:5), trades = list(tl), n = 5L, bars = list(m), limit = 0L) {
    .Call("vostrel_portfolioLedgerInterface", bars, times, trades, costs, n, FALSE, TRUE, 1,
          TRUE, limit, NULL, PACKAGE = "vostrel")
  }
  expect_length(call(), 12L)
  expect_error(call(times = list(c(1L, 3L, 2L, 4L, 5L))), "`times[[1]][3]` is 2, outside",
               fixed = TRUE)
  expect_error(call(times = list(1:5), n = 4L), "`times[[1]][5]` is 5, outside", fixed = TRUE)
  expect_error(call(times = list(1:4)), "not one per bar", fixed = TRUE)
  expect_error(call(trades = list(modifyList(tl, list(Exit = 9L)))), "`trades[[1]]$Exit[1]`",
               fixed = TRUE)
  expect_error(call(trades = list(tl, tl)), "not one per instrument", fixed = TRUE)
  expect_error(call(bars = list()), "no instruments", fixed = TRUE)
  expect_error(call(limit = 3L), "`cashLimit` is 3", fixed = TRUE)
})

test_that("print, summary, as.data.frame and plot show the portfolio", {
  bars <- pf_universe(3, 80, holidays = list(c(4, 5)))
  pf <- backtest_portfolio(bars, pf_indicators(bars), capital = 1000, commission = 1e-3)
  expect_s3_class(pf, c("vostrel_portfolio", "vostrel_backtest"))
  expect_output(print(pf), "<vostrel portfolio> 3 instruments, 80 bars")
  expect_output(print(pf), "cash .* of the equity on average")
  expect_output(print(summary(pf)), "Instruments")
  df <- as.data.frame(pf)
  expect_named(df, c("Time", "Equity", "Return", "Drawdown", "Cash", "Value.S1", "Value.S2",
                     "Value.S3"))
  expect_identical(nrow(df), 80L)
  expect_identical(pf$stats, backtest_stats(pf))
  expect_equal(sum(pf$instruments$pnl), sum(pf$trades$PnL))
  expect_identical(pf$instruments$trades, as.vector(table(factor(pf$trades$Symbol, names(bars)))))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(pf))
  expect_invisible(plot(pf, type = "contribution"))
})
