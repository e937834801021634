# backtest_portfolio(scaling = "adjust"): one instrument against
# backtest(scaling = "adjust"), a shared account worked out by hand, the
# fills against the cash and the value held, and accounts of their own.

# A random indicator of target positions that holds each value a few bars.
random_targets <- function(n) {
  ind <- sample(-3:3, n, replace = TRUE)
  ind <- ind[cumsum(stats::rbinom(n, 1, 0.35)) + 1L][seq_len(n)]
  ind[is.na(ind)] <- 0
  ind
}

# Random settings for one instrument, as random_order_args() draws them at
# market, scaled, with whole units, a cap and unit sizing now and then.
random_scaling_args <- function(intraday) {
  a <- random_order_args(intraday)
  a[c("entry_order", "entry_offset", "entry_expiry")] <- NULL
  a$scaling <- "adjust"
  a$whole_units <- stats::runif(1) < 0.2
  if (a$whole_units) a$size <- a$size * 30
  if (stats::runif(1) < 0.2) a$max_long <- 5L
  if (stats::runif(1) < 0.1) a[c("size_type", "size")] <- list("units", 0.4)
  a
}

# Bars of `n` days, or half-hourly bars (16 a day) when `intraday`.
scaling_case_bars <- function(n, seed, intraday) {
  b <- make_bars(n, seed, shape = "data.frame", dates = as.Date("2021-01-01"),
                 volatility = sample(c(0.01, 0.04), 1))
  if (intraday) {
    b$Date <- as.POSIXct("2024-01-08 14:30", tz = "UTC") + 1800 * (0:(n - 1)) +
      86400 * ((0:(n - 1)) %/% 16)
  }
  b
}

expect_books_as_backtest <- function(pf, bt, label) {
  expect_identical(pf$trades[-1], bt$trades, label = label)
  expect_identical(pf$equity, bt$equity, label = label)
  expect_identical(pf$fills[-1], bt$fills, label = label)
  parts <- c("skipped", "cancelled", "financing", "ruined")
  expect_identical(pf[parts], bt[parts], label = label)
}

test_that("a portfolio of one instrument books what backtest(scaling = \"adjust\") books", {
  seen <- c(add = 0, reduce = 0, level = 0, session = 0, margin = 0, reentry = 0,
            financing = 0, whole = 0)
  for (seed in 1:100) {
    set.seed(seed)
    n <- sample(20:80, 1)
    intraday <- stats::runif(1) < 0.4
    b <- scaling_case_bars(n, seed, intraday)
    ind <- random_targets(n)
    a <- random_scaling_args(intraday)
    bt <- do.call(backtest, c(list(b, ind), a))
    pf <- do.call(backtest_portfolio, c(list(list(A = b), list(A = ind)), a,
                                        list(cash_limit = "borrow")))
    expect_books_as_backtest(pf, bt, paste("seed", seed))
    reasons <- bt$fills$Reason
    seen <- seen + c(any(reasons == "add"), any(reasons == "reduce"),
                     any(bt$trades$Reason %in% 1:13), any(bt$trades$Reason == 16L),
                     any(bt$trades$Reason == 15L),
                     isTRUE(a$reenter) && anyDuplicated(bt$trades$Position) > 0,
                     isTRUE(bt$financing != 0), a$whole_units && nrow(bt$fills) > 0)
  }
  expect_true(all(seen > 0), label = paste(names(seen), seen, collapse = ", "))
})

test_that("a portfolio of one instrument scales after an entry order as backtest() does", {
  for (seed in 1:40) {
    set.seed(seed)
    n <- sample(20:80, 1)
    intraday <- stats::runif(1) < 0.4
    b <- scaling_case_bars(n, seed, intraday)
    ind <- random_targets(n)
    a <- c(random_scaling_args(intraday),
           list(entry_order = sample(c("limit", "stop"), 1),
                entry_offset = sample(c(0, 0.005, 0.02), 1), entry_expiry = sample(1:3, 1)))
    bt <- do.call(backtest, c(list(b, ind), a))
    pf <- do.call(backtest_portfolio, c(list(list(A = b), list(A = ind)), a,
                                        list(cash_limit = "borrow")))
    expect_books_as_backtest(pf, bt, paste("seed", seed))
  }
})

test_that("an addition on a shared account is cut to the cash the others left", {
  # Two instruments on flat bars (open = close), capital 100, close fills,
  # no costs; A takes half the equity per unit of target, B 0.3 of it.
  flat <- function(close) {
    data.frame(Date = as.Date("2024-01-01") + seq_along(close) - 1L, Open = close,
               High = close, Low = close, Close = close)
  }
  bars <- list(A = flat(c(10, 10, 10, 12, 12, 12)), B = flat(rep(10, 6)))
  ind <- list(A = c(0, 1, 2, 1, 0, 0), B = c(0, 1, 1, 2, 2, 0))
  pf <- backtest_portfolio(bars, ind, scaling = "adjust", size = c(A = 0.5, B = 0.3),
                           capital = 100)
  # Bar 2: A enters 0.5 * 100 / 10 = 5 units (cash 50), B 0.3 * 100 / 10 = 3
  # (cash 20). Bar 3: A's target 1 -> 2 asks for an entry of weight 1 on
  # the equity of 100, 5 units, but 20 is free: it buys 2 (cash 0, one
  # cut). Bar 4: A 2 -> 1 sells half of its 7 units at 12 (cash 42); B's
  # 1 -> 2 buys 0.3 of the equity 42 + 3.5 * 12 + 3 * 10 = 114, 3.42
  # units (cash 7.8). Bar 5: A closes 3.5 at 12 (cash 49.8); bar 6: B
  # closes its 6.42 at 10 (cash 114).
  f <- pf$fills
  expect_identical(f$Symbol, c("A", "B", "A", "A", "B", "A", "B"))
  expect_identical(f$Trade, c(1L, 2L, 1L, 1L, 2L, 1L, 2L))
  expect_identical(f$Bar, c(2L, 2L, 3L, 4L, 4L, 5L, 6L))
  expect_identical(f$Side, c("buy", "buy", "buy", "sell", "buy", "sell", "sell"))
  expect_identical(f$Reason, c("entry", "entry", "add", "reduce", "add", "signal", "signal"))
  expect_equal(f$Units, c(5, 3, 2, 3.5, 3.42, 3.5, 6.42))
  expect_equal(f$Price, c(10, 10, 10, 12, 10, 12, 10))
  expect_equal(pf$cash, c(100, 20, 0, 7.8, 49.8, 114))
  expect_identical(pf$cut, 1L)
  expect_identical(pf$instruments$cut, c(1L, 0L))
  expect_match(capture.output(print(pf)), "1 entry or addition cut to the cash free",
               fixed = TRUE, all = FALSE)
  expect_equal(pf$trades$Units, c(7, 6.42))
  expect_equal(pf$trades$EntryFill, c(10, 10))
  expect_equal(pf$trades$ExitFill, c(12, 10))
  expect_equal(pf$trades$PnL, c(14, 0))
  # The value held follows the units of each fill.
  expect_equal(unname(pf$value[, "A"]), c(0, 50, 70, 42, 0, 0))
  expect_equal(unname(pf$value[, "B"]), c(0, 30, 30, 64.2, 64.2, 0))

  # With "skip" the addition is not made, and A's later fall sells half of
  # its 5 units; with "borrow" it buys all 5 and the cash goes below 0.
  skip <- backtest_portfolio(bars, ind, scaling = "adjust", size = c(A = 0.5, B = 0.3),
                             capital = 100, cash_limit = "skip")
  expect_identical(skip$fills$Reason[skip$fills$Symbol == "A"], c("entry", "reduce", "signal"))
  expect_equal(skip$fills$Units[skip$fills$Symbol == "A"], c(5, 2.5, 2.5))
  expect_identical(skip$cut, 0L)
  borrow <- backtest_portfolio(bars, ind, scaling = "adjust", size = c(A = 0.5, B = 0.3),
                               capital = 100, cash_limit = "borrow")
  expect_equal(borrow$fills$Units[3], 5)
  expect_equal(borrow$cash[3], -30)
})

test_that("the fills of a shared account add up to its cash and the value it holds", {
  # Whatever the cash limit cuts, every fill moves the cash by its value and
  # fees, and the value held on each time is the units left by the fills
  # so far at the instrument's last close.
  seen <- c(cut = 0, add = 0, reduce = 0, short = 0)
  for (seed in 1:12) {
    set.seed(seed)
    bars <- pf_universe(3, 60, seed = seed, holidays = list(c(5, 17, 40), integer(), 30:33))
    ind <- lapply(bars, function(b) random_targets(nrow(b)))
    limit <- c("cut", "skip", "borrow")[seed %% 3 + 1]
    pf <- backtest_portfolio(bars, ind, scaling = "adjust", commission = 0.001,
                             slippage = 0.0005, stop_loss = 0.04, size = 0.6,
                             entry = if (seed %% 2) "close" else "next_open",
                             cash_limit = limit, capital = 1000)
    f <- pf$fills
    time <- match(f$Time, pf$index)
    sign <- ifelse(f$Side == "buy", 1, -1)
    flow <- rowsum(sign * f$Units * f$Price + f$Fees, time)
    spent <- numeric(length(pf$index))
    spent[as.integer(rownames(flow))] <- flow
    label <- paste("seed", seed)
    expect_equal(pf$cash, 1000 - cumsum(spent), label = label)
    for (s in names(bars)) {
      mine <- f$Symbol == s
      held <- numeric(length(pf$index))
      steps <- rowsum(sign[mine] * f$Units[mine], time[mine])
      held[as.integer(rownames(steps))] <- steps
      close <- bars[[s]]$Close[findInterval(seq_along(pf$index),
                                            match(bars[[s]]$Date, pf$index))]
      expect_equal(unname(pf$value[, s]), cumsum(held) * close, label = label,
                   tolerance = 1e-12)
    }
    # Each position's trade has the units its opening fills opened.
    opened <- f$Reason %in% c("entry", "add")
    expect_equal(as.vector(rowsum(f$Units[opened], f$Trade[opened])), abs(pf$trades$Units),
                 label = label)
    seen <- seen + c(pf$cut > 0, any(f$Reason == "add"), any(f$Reason == "reduce"),
                     any(pf$trades$Units < 0))
  }
  expect_true(all(seen > 0), label = paste(names(seen), seen, collapse = ", "))
})

test_that("accounts of their own book each instrument as backtest() with its share", {
  bars <- pf_universe(3, 80, holidays = list(integer(), c(4, 9, 30), integer()))
  set.seed(7)
  ind <- lapply(bars, function(b) random_targets(nrow(b)))
  for (entry in c("close", "next_open")) {
    args <- list(scaling = "adjust", entry = entry, commission = 0.001, stop_trailing = 0.03,
                 borrow_rate = 0.1, cash_rate = 0.02)
    pf <- do.call(backtest_portfolio, c(list(bars, ind, cash_sharing = FALSE, capital = 300,
                                             cash_limit = "borrow"), args))
    for (s in names(bars)) {
      bt <- do.call(backtest, c(list(bars[[s]], ind[[s]], capital = 100), args))
      mine <- pf$trades$Symbol == s
      expect_identical(pf$trades[mine, c("Entry", "Exit", "Units", "PnL", "Fees", "Financing")],
                       structure(bt$trades[c("Entry", "Exit", "Units", "PnL", "Fees", "Financing")],
                                 row.names = which(mine)), label = paste(entry, s))
      # The fills name their rows of the portfolio's trades.
      fills <- pf$fills[pf$fills$Symbol == s, ]
      expect_identical(fills$Units, bt$fills$Units, label = paste(entry, s))
      expect_identical(fills$Trade, which(mine)[bt$fills$Trade], label = paste(entry, s))
    }
    # By time, then instrument.
    expect_false(is.unsorted(match(pf$fills$Time, pf$index) * 4 + match(pf$fills$Symbol, names(bars))))
  }
})

test_that("scaling = \"adjust\" is played, shown, and taken by a sweep over a universe", {
  bars <- pf_universe(2, 60)
  ind <- pf_indicators(bars, scale = 2)
  ind$S1[ind$S1 != 0] <- ind$S1[ind$S1 != 0] / 2 * sample(1:3, sum(ind$S1 != 0), TRUE)
  pf <- backtest_portfolio(bars, ind, scaling = "adjust")
  expect_s3_class(pf, "vostrel_portfolio")
  expect_identical(names(pf$fills), c("Symbol", "Trade", "Bar", "Time", "Side", "Units", "Price",
                                      "Fees", "Reason"))
  expect_match(paste(utils::capture.output(print(pf)), collapse = "\n"),
               sprintf("%d fills of scaled positions", nrow(pf$fills)), fixed = TRUE)
  expect_null(backtest_portfolio(bars, ind)$fills)

  strategy <- function(ohlc, k = 1) lapply(ind, `*`, k)
  grid <- expand.grid(k = c(1, 2), scaling = c("none", "adjust"), stringsAsFactors = FALSE)
  sw <- sweep_backtest(bars, strategy, grid, stop_loss = 0.05)
  for (i in c(2L, 3L)) {
    one <- backtest_portfolio(bars, strategy(bars, grid$k[i]), scaling = grid$scaling[i],
                              stop_loss = 0.05)
    cols <- intersect(names(sw), names(one$stats))
    expect_equal(unlist(sw[as.character(i), cols]), unlist(one$stats[cols]), ignore_attr = TRUE)
  }

  # A walk forward over the universe keeps the test stretches' fills, their
  # bars counted on the union's times as the trades' are.
  bars <- pf_universe(2, 160, holidays = list(c(5, 17, 40), integer()))
  trend <- function(ohlc, n = 10) {
    lapply(ohlc, function(b) {
      avg <- as.numeric(stats::filter(b$Close, rep(1 / n, n), sides = 1))
      ifelse(is.na(avg), 0, ifelse(b$Close > avg, 1, -1) * (1 + (b$Close > b$Open)))
    })
  }
  wf <- walk_forward(bars, trend, list(n = c(5, 15)), train = 50, test = 30,
                     scaling = "adjust")
  f <- wf$backtest$fills
  tr <- wf$backtest$trades
  expect_true(any(f$Reason == "reduce"))
  entries <- f[f$Reason == "entry", ]
  expect_identical(entries$Trade, seq_len(nrow(tr)))
  expect_identical(entries$Symbol, tr$Symbol)
  expect_identical(entries$Bar, tr$Entry)
  closes <- f[!f$Reason %in% c("entry", "add", "reduce"), ]
  expect_identical(closes$Bar[order(closes$Trade)], tr$Exit)
})

test_that("the native portfolio scales positions on a shared account as the reference", {
  seen <- c(add = 0, reduce = 0, cut = 0, order = 0, session = 0, margin = 0, apart = 0,
            several = 0)
  for (seed in 1:120) {
    case <- random_scaled_case(seed)
    ref <- do.call(ref_portfolio_rules, case)
    got <- do.call(native_portfolio, case)
    trades <- as.data.frame(got$trades)
    # Inside a time the native run lists the entries in the order of its
    # steps; the reference by instrument.
    o <- order(trades$EntryAt, trades$Instrument, trades$Entry)
    label <- paste("seed", seed)
    expect_equal(
      list(got$equity, got$cash, got$skipped, got$cut, got$cancelled, got$ruined,
           got$financing, trades[o, ]),
      list(ref$money, ref$cash, ref$skipped, ref$cut, ref$cancelled, as.integer(ref$ruined),
           ref$financing, ref$trades[names(trades)]),
      tolerance = 1e-10, ignore_attr = TRUE, label = label
    )
    shared <- case$shared || length(case$bars) == 1L
    if (shared) {
      fills <- as.data.frame(got$fills[c(1, 3:4, 6:9)])
      side <- ifelse(got$fills[[5]] > 0, 1, -1)
      expect_equal(
        list(fills[[1]], match(got$fills[[2]], o), fills[[2]], fills[[3]],
             side * fills[[4]], fills[[5]], fills[[6]], fills[[7]]),
        list(ref$fills$Instrument, ref$fills$Trade, ref$fills$Bar, ref$fills$Time,
             ref$fills$Units, ref$fills$Price, ref$fills$Fees, ref$fills$Kind),
        tolerance = 1e-10, ignore_attr = TRUE, label = label)
    }
    kinds <- got$fills[[9]]
    seen <- seen + c(any(kinds == 2L), any(kinds == 3L), sum(got$cut) > 0 && any(kinds == 2L),
                     any(case$rules$entry_order > 0) && any(kinds == 2L),
                     !is.null(case$account$session), any(got$trades[[14]] == 15L), !shared,
                     shared && length(case$bars) > 1L)
  }
  expect_true(all(seen > 0), label = paste(names(seen), seen, collapse = ", "))
})
