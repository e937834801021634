# The shared-cash ledger against its plain-R reference, and small universes
# worked out by hand for the order of the fills on a time, ruin, sizes that
# keep their fees inside, and dust.

test_that("the native portfolio books as the plain-R reference on random universes", {
  seen <- c(ruined = 0, liquidated = 0, cut = 0, skipped = 0, trades = 0)
  for (seed in 1:150) {
    case <- random_portfolio_case(seed)
    ref <- do.call(ref_portfolio, case)
    got <- do.call(native_portfolio, case)
    trades <- as.data.frame(got$trades)
    expect_equal(
      list(got$equity, got$cash, got$value, got$skipped, got$cut, got$ruined,
           got$account_ruined, trades),
      list(ref$money, ref$cash, as.vector(ref$value), ref$skipped, ref$cut,
           as.integer(ref$ruined), as.integer(ref$account_ruined), ref$trades[names(trades)]),
      tolerance = 1e-10, ignore_attr = TRUE, label = paste("seed", seed)
    )
    seen <- seen + c(!is.na(ref$ruined), sum(ref$trades$Reason == 14), sum(ref$cut),
                     sum(ref$skipped), nrow(ref$trades))
  }
  # The cases reach every rule the reference is there for.
  expect_true(all(seen > 0), label = paste(names(seen), seen, collapse = ", "))
})

test_that("an entry at the open is funded only by what filled at the open before it", {
  d <- as.Date("2021-01-04") + 0:3
  A <- data.frame(Date = d, Open = c(100, 100, 90, 90), High = c(100, 101, 91, 90),
                  Low = c(100, 89, 89, 90), Close = c(100, 90, 90, 90))
  B <- data.frame(Date = d, Open = 50, High = c(50, 51, 51, 50), Low = c(50, 49, 49, 50),
                  Close = 50)
  run <- function(...) {
    backtest_portfolio(list(A = A, B = B), list(A = c(1, 1, 0, 0), B = c(1, 1, 1, 0)),
                       entry = "next_open", stop_loss = 0.05, capital = 1000, ...)
  }
  # A takes all the cash at the open of day 2 and is stopped at 95 later
  # that day: B, entering at the same open, finds no cash (not A's 950).
  pf <- run(size = 1)
  expect_identical(pf$trades$Symbol, "A")
  expect_identical(pf$instruments$skipped, c(0L, 1L))
  # Sized on the equity at the opens, 1000, not on the 975 after A's stop.
  pf <- run(size = 0.5, cash_limit = "borrow")
  expect_identical(pf$trades$Symbol, c("A", "B"))
  expect_equal(pf$trades$Units, c(5, 10))
  expect_equal(pf$cash[2], 1000 - 500 + 5 * 95 - 500)
})

test_that("a ruined account is closed at the close and stays where it closed", {
  days <- as.Date("2021-03-01") + 0:5
  bars <- list(A = flat_bars(days, c(10, 10, 30, 40, 40, 40)),
               B = flat_bars(days, c(20, 22, 30, 30, 30, 30)))
  ind <- list(A = c(-1, -1, -1, -1, 1, 0), B = c(1, 1, 1, 1, 0, 0))
  pf <- backtest_portfolio(bars, ind, capital = 100, size = c(A = 2, B = 0.5),
                           cash_limit = "borrow", slippage = 0.01, commission_fixed = 1)
  # Day 1: A sells (200 - 2) / 9.9 = 20 short at 9.9, leaving 297 of cash
  # and an equity of 97 at the close; B buys (48.5 - 2) / 20.2 at 20.2,
  # leaving 249.5. Day 3: the equity is 249.5 - 20 * 30 + 30 * ub < 0: both
  # are closed at 30, slipped against the trader, with their fees; A's long
  # on day 5 is not entered.
  ub <- 46.5 / 20.2
  after <- 249.5 - 20 * 30.3 - 1 + ub * 29.7 - 1
  expect_equal(pf$trades$Units, c(-20, ub))
  expect_equal(pf$trades$Reason, c(14L, 14L))
  expect_equal(pf$trades$ExitPrice, c(30, 30))
  expect_identical(pf$trades$ExitTime, days[c(3, 3)])
  expect_equal(pf$equity[3:6], rep(after, 4))
  expect_equal(pf$returns[4:6], c(0, 0, 0))
  expect_equal(prod(1 + pf$returns) - 1, pf$equity[6] / 100 - 1)
  expect_identical(pf$ruined, 3L)
  expect_identical(pf$instruments$ruined, days[c(3, 3)])
  expect_identical(pf$skipped, 1L)
  # Separate accounts: A's is ruined, the portfolio is not.
  apart <- backtest_portfolio(lapply(bars, `[`, 1:4, ), lapply(ind, `[`, 1:4),
                              capital = 100, cash_sharing = FALSE)
  expect_identical(apart$ruined, NA_integer_)
  expect_identical(apart$instruments$ruined, c(days[3], NA))
  expect_equal(apart$equity, c(100, 105, 25, 25))
})

test_that("sizes keep their fees inside, exits keep their fees back, and dust buys nothing", {
  days <- as.Date("2021-03-01") + 0:2
  one <- list(A = flat_bars(days, 10))
  hold <- list(A = c(1, 1, 0))
  cases <- list(
    # The exit's fixed fee is kept back: the cash pays 1 of value, not 2.
    list(args = list(capital = 3, size = 3, size_type = "value", commission_fixed = 1),
         units = 0.1, cash = c(1, 1, 1)),
    # Nothing is left for the value once both fees are paid.
    list(args = list(capital = 1.5, commission_fixed = 1), units = numeric(),
         cash = c(1.5, 1.5, 1.5)),
    # All of the equity, counting both fills' fees at the entry's fill.
    list(args = list(capital = 100, commission = 0.01, commission_fixed = 1,
                     cash_limit = "borrow"),
         units = 98 / 10.2, cash = c(100 - 98 / 10.2 * 10.1 - 1, NA, 100 - 98 / 10.2 * 0.2 - 2))
  )
  for (case in cases) {
    pf <- do.call(backtest_portfolio, c(list(one, hold), case$args))
    label <- paste(names(case$args), case$args, collapse = ", ")
    expect_equal(pf$trades$Units, case$units, label = label)
    keep <- !is.na(case$cash)
    expect_equal(pf$cash[keep], case$cash[keep], label = label)
    expect_gte(min(pf$cash), 0, label = label)
  }
  # A spends all the cash to a rounding residue; B's entry is skipped, not
  # cut to 1e-17 units.
  bars <- list(A = flat_bars(days, 49), B = flat_bars(days, 10))
  pf <- backtest_portfolio(bars, list(A = hold$A, B = hold$A), size = 1)
  expect_identical(pf$trades$Symbol, "A")
  expect_identical(pf$cut, 0L)
  expect_identical(pf$instruments$skipped, c(0L, 1L))
  # A close of 0 would buy infinite units: not entered.
  b <- cbind(Open = c(1, 0, 1, 2), High = c(1, 1, 1, 2), Low = c(0, 0, 0, 1),
             Close = c(0, 0.5, 1, 2))
  pf <- backtest_portfolio(list(A = b), list(A = c(1, 1, 1, 0)), relative = FALSE)
  expect_identical(pf$skipped, 1L)
  expect_identical(pf$equity, c(0, 0, 0, 0))
})
