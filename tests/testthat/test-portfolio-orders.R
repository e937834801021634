# backtest_portfolio() with entry orders, re-entry, financing, margin calls
# and a session: one instrument against backtest(), universes against the
# plain-R reference (helper-portfolio-ledger.R), and the cash rule of fills
# inside the bars worked out by hand.

test_that("a portfolio of one instrument is backtest() with orders, financing and sessions", {
  seen <- c(cancelled = 0, margin = 0, financing = 0, reentry = 0, session = 0,
            session_cancelled = 0, session_reentry = 0)
  for (seed in 1:150) {
    set.seed(seed)
    n <- sample(20:80, 1)
    intraday <- stats::runif(1) < 0.4
    b <- make_bars(n, seed, shape = "data.frame", dates = as.Date("2021-01-01"),
                   volatility = sample(c(0.01, 0.04), 1))
    if (intraday) {
      # Half-hourly bars, 16 a day.
      b$Date <- as.POSIXct("2024-01-08 14:30", tz = "UTC") + 1800 * (0:(n - 1)) +
        86400 * ((0:(n - 1)) %/% 16)
    }
    ind <- rep(sample(c(-2, -1, 0, 1, 1, 2), n, TRUE), sample(2:9, n, TRUE))[1:n]
    a <- random_order_args(intraday)
    bt <- do.call(backtest, c(list(b, ind), a))
    pf <- do.call(backtest_portfolio, c(list(list(A = b), list(A = ind)), a,
                                        list(cash_limit = "borrow")))
    label <- paste("seed", seed)
    expect_identical(pf$trades[-1], bt$trades, label = label)
    expect_identical(pf$equity, bt$equity, label = label)
    expect_identical(pf[c("skipped", "cancelled", "financing", "ruined")],
                     bt[c("skipped", "cancelled", "financing", "ruined")], label = label)
    # A re-entry: a trade entered inside the run of the signal before it
    # (the indicator unchanged since that trade's entry).
    held <- vapply(seq_len(nrow(bt$trades)), function(j) {
      j > 1L && all(ind[bt$trades$Entry[j - 1L]:bt$trades$Entry[j]] == ind[bt$trades$Entry[j]])
    }, NA)
    session <- !is.null(a$session)
    seen <- seen + c(bt$cancelled, sum(bt$trades$Reason == 15L), isTRUE(bt$financing != 0),
                     isTRUE(a$reenter) && anyDuplicated(bt$trades$Entry) == 0 &&
                       nrow(bt$trades) > 0, sum(bt$trades$Reason == 16L),
                     session && isTRUE(a$flat_at_close) && a$entry_order != "market" &&
                       bt$cancelled > 0,
                     session && isTRUE(a$reenter) && any(held))
  }
  expect_true(all(seen > 0), label = paste(names(seen), seen, collapse = ", "))
})

test_that("the native portfolio books orders, financing and margin calls as the reference", {
  seen <- c(cancelled = 0, margin = 0, financing = 0, session = 0, reentry = 0, ruined = 0,
            cut = 0, apart = 0, session_cancelled = 0, session_reentry = 0)
  for (seed in 1:150) {
    case <- random_rules_case(seed)
    ref <- do.call(ref_portfolio_rules, case)
    got <- do.call(native_portfolio, case)
    # Inside a time the native run lists the entries in the order of its
    # steps; the reference by instrument.
    trades <- as.data.frame(got$trades)
    trades <- trades[order(trades$EntryAt, trades$Instrument, trades$Entry), , drop = FALSE]
    expect_equal(
      list(got$equity, got$cash, got$skipped, got$cut, got$cancelled, got$ruined,
           got$financing, trades),
      list(ref$money, ref$cash, ref$skipped, ref$cut, ref$cancelled, as.integer(ref$ruined),
           ref$financing, ref$trades[names(trades)]),
      tolerance = 1e-10, ignore_attr = TRUE, label = paste("seed", seed)
    )
    seen <- seen + c(sum(ref$cancelled), sum(ref$trades$Reason == 15L), ref$financing != 0,
                     sum(ref$trades$Reason == 16L),
                     anyDuplicated(ref$trades[c("Instrument", "Trade")]) > 0,
                     !is.na(ref$ruined), sum(ref$cut), !case$shared && length(case$bars) > 1,
                     ref$day_cancelled,
                     !is.null(case$account$session) &&
                       anyDuplicated(ref$trades[c("Instrument", "Trade")]) > 0)
  }
  expect_true(all(seen > 0), label = paste(names(seen), seen, collapse = ", "))
})

test_that("an order filled inside a bar is paid from the cash the open's entries left", {
  d <- as.Date("2021-01-04") + 0:3
  # B comes first in the universe, but its limit at 98 fills inside day 2,
  # after A's market entry at that day's open.
  B <- data.frame(Date = d, Open = c(100, 100, 99, 99), High = c(100, 101, 99, 99),
                  Low = c(100, 97, 99, 99), Close = c(100, 99, 99, 99))
  A <- flat_bars(d, 50)
  ind <- list(B = c(1, 1, 1, 0), A = c(1, 1, 1, 0))
  pf <- backtest_portfolio(list(B = B, A = A), ind, entry = "next_open", capital = 1000,
                           size = 0.6, entry_order = c(B = "limit", A = "market"),
                           entry_offset = c(B = 0.02, A = 0))
  # A buys 600 / 50 = 12 at the open, leaving 400; B, sized on the equity
  # of 1000 at the open, wants 600 / 98 but is cut to the 400 left.
  expect_identical(pf$trades$Symbol, c("B", "A"))
  expect_equal(pf$trades$Units, c(400 / 98, 12))
  expect_equal(pf$trades$EntryPrice, c(98, 50))
  expect_identical(pf$instruments$cut, c(1L, 0L))
  expect_equal(pf$cash[2], 0)
  # Without A, B's order gets its 600.
  alone <- backtest_portfolio(list(B = B, A = A), list(B = ind$B, A = c(0, 0, 0, 0)),
                              entry = "next_open", capital = 1000, size = 0.6,
                              entry_order = c(B = "limit", A = "market"), entry_offset = 0.02)
  expect_equal(alone$trades$Units, 600 / 98)
})

test_that("a margin call closes every position of the account at the close", {
  d <- as.Date("2021-01-04") + 0:4
  A <- flat_bars(d, c(10, 10, 5, 5, 5))
  B <- flat_bars(d, c(20, 20, 20, 20, 20))
  pf <- backtest_portfolio(list(A = A, B = B), list(A = c(1, 1, 1, 1, 0), B = c(1, 1, 1, 1, 0)),
                           size = 1, capital = 100, cash_limit = "borrow",
                           maintenance_margin = 0.5)
  # Each buys 100 at the close of day 1 (10 of A, 5 of B): cash -100. On
  # day 3 the equity is -100 + 50 + 100 = 50, below half of the gross 150:
  # both are closed at that close, and the account goes on with 50.
  expect_identical(pf$trades$Reason, c(15L, 15L))
  expect_identical(pf$trades$ReasonLabel, rep("margin call", 2))
  expect_identical(pf$trades$ExitTime, d[c(3, 3)])
  expect_equal(pf$equity, c(100, 100, 50, 50, 50))
  expect_identical(pf$ruined, NA_integer_)
})

test_that("financing, cancelled orders and their columns show only where they are used", {
  bars <- pf_universe(2, 60)
  ind <- pf_indicators(bars)
  plain <- backtest_portfolio(bars, ind)
  expect_identical(plain$cancelled, 0L)
  expect_false("Financing" %in% names(plain$trades))
  expect_null(plain$financing)
  expect_false(any(c("cancelled", "financing") %in% names(plain$instruments)))
  expect_false("financing" %in% names(plain$stats))

  pf <- backtest_portfolio(bars, ind, entry_order = c(S1 = "stop", S2 = "market"),
                           entry_offset = 0.01, borrow_rate = c(S1 = 0, S2 = 0.1),
                           cash_rate = 0.05, cash_interest = TRUE)
  expect_identical(names(pf$instruments)[match("skipped", names(pf$instruments)) + 1L],
                   "cancelled")
  expect_identical(pf$cancelled, sum(pf$instruments$cancelled))
  expect_gt(pf$instruments$cancelled[1], 0L)
  expect_identical(pf$instruments$cancelled[2], 0L)
  expect_identical(tail(names(pf$trades), 1), "Financing")
  expect_equal(pf$instruments$financing,
               vapply(names(bars), function(s) sum(pf$trades$Financing[pf$trades$Symbol == s]), 1),
               ignore_attr = TRUE)
  expect_identical(pf$stats$financing, pf$financing)
  # Interest earned while flat is the account's, not a trade's.
  expect_lte(pf$financing, sum(pf$trades$Financing))
  # The summary's table of the instruments shows the two columns where they exist.
  header <- function(x) {
    old <- options(width = 200)
    on.exit(options(old))
    out <- capture.output(print(summary(x)))
    strsplit(trimws(out[match("Instruments", out) + 1L]), " +")[[1]]
  }
  expect_identical(setdiff(header(pf), header(plain)), c("cancelled", "financing"))
  expect_false(any(c("cancelled", "financing") %in% header(plain)))
  table <- summary(pf)$instruments
  expect_identical(table$cancelled, pf$instruments$cancelled)
})

test_that("the new arguments are checked, per instrument where they may differ", {
  bars <- pf_universe(2, 30)
  ind <- pf_indicators(bars)
  plain <- lapply(bars, function(b) as.matrix(b[c("Open", "High", "Low", "Close")]))
  cases <- list(
    list(args = list(borrow_rate = 0.1), bars = plain, argument = "borrow_rate"),
    list(args = list(cash_rate = 0.1), bars = plain, argument = "cash_rate"),
    list(args = list(session = c("09:30", "16:00")), bars = bars, argument = "session"),
    list(args = list(flat_at_close = TRUE), bars = bars, argument = "flat_at_close"),
    list(args = list(entry_order = c(S1 = "limit", S2 = "iceberg")), bars = bars,
         argument = "entry_order"),
    list(args = list(entry_offset = c(S1 = 0.01)), bars = bars, argument = "entry_offset"),
    list(args = list(cooldown = -1), bars = bars, argument = "cooldown"),
    list(args = list(maintenance_margin = -0.1), bars = bars, argument = "maintenance_margin")
  )
  for (case in cases) {
    e <- expect_error(do.call(backtest_portfolio, c(list(case$bars, ind), case$args)),
                      class = "vostrel_error_argument")
    expect_identical(e$argument, case$argument)
  }
  e <- expect_error(backtest_portfolio(bars, ind, entry_order = c(S1 = "limit", S2 = "iceberg")),
                    class = "vostrel_error_argument")
  expect_match(conditionMessage(e), "Instrument `S2`", fixed = TRUE)
  # A rate of 0 needs no times.
  expect_s3_class(backtest_portfolio(plain, ind, borrow_rate = 0, maintenance_margin = 0.2),
                  "vostrel_portfolio")
})

test_that("a sweep over a universe takes the new arguments as grid columns", {
  bars <- pf_universe(2, 80)
  strategy <- function(ohlc, n = 10) {
    lapply(ohlc, function(b) {
      avg <- as.numeric(stats::filter(b$Close, rep(1 / n, n), sides = 1))
      ifelse(is.na(avg), 0, ifelse(b$Close > avg, 1, -1))
    })
  }
  grid <- expand.grid(n = c(3, 8), entry_order = c("market", "limit"), entry_offset = 0.01,
                      borrow_rate = c(0, 0.2), maintenance_margin = c(0, 0.5),
                      reenter = c(FALSE, TRUE), stringsAsFactors = FALSE)
  sw <- sweep_backtest(bars, strategy, grid, stop_loss = 0.02)
  for (i in c(6L, 27L)) {
    g <- grid[i, ]
    pf <- backtest_portfolio(bars, strategy(bars, g$n), entry_order = g$entry_order,
                             entry_offset = g$entry_offset, borrow_rate = g$borrow_rate,
                             maintenance_margin = g$maintenance_margin, reenter = g$reenter,
                             stop_loss = 0.02)
    cols <- intersect(names(sw), names(pf$stats))
    expect_equal(unlist(sw[as.character(i), cols]), unlist(pf$stats[cols]), ignore_attr = TRUE)
  }
})
