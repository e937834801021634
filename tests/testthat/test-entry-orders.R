# Entry orders (limit and stop) and re-entry: cases worked by hand, the
# native ledger against the plain-R one on random trades, the batch of a
# sweep against backtest(), and the arguments' checks.

order_bars <- function(rows) {
  m <- matrix(rows, ncol = 4, byrow = TRUE)
  colnames(m) <- c("Open", "High", "Low", "Close")
  m
}

# Six bars: the signal on bar 2 closes at 100; bar 3 opens at 99 and falls
# to 96; only bar 6 rises above 100.
order_bars_fall <- order_bars(c(
  100, 101, 99, 100,
  100, 101, 99, 100,
  99, 100, 96, 97,
  97, 99, 95, 98,
  98, 99, 97, 98,
  100, 102, 99, 101
))
# Eight bars: a long signal on bar 2 at 100, a drop to 97 on bar 3, then a
# steady rise to 101.5.
order_bars_dip <- order_bars(c(
  100, 101, 99, 100,
  100, 101, 99, 100,
  100, 100, 97, 98,
  98, 99, 97, 98.5,
  98.5, 100, 98, 99.5,
  99.5, 101, 99, 100.5,
  100.5, 102, 100, 101,
  101, 102, 100, 101.5
))

# Plays each case of a hand-worked table: its label, bars, indicator and
# arguments, its trades (Entry EntryPrice Exit ExitPrice Reason MinPrice
# MaxPrice Units Fees PnL, one per line, the first columns at least), its
# equity and its count of cancelled orders. Ten units a trade, 1 a fill, a
# tick of 0.01, capital 1000.
expect_order_table <- function(cases) {
  cols <- c("Entry", "EntryPrice", "Exit", "ExitPrice", "Reason", "MinPrice", "MaxPrice",
            "Units", "Fees", "PnL")
  for (case in cases) {
    label <- case[[1L]]
    bt <- do.call(backtest, c(list(case[[2L]], case[[3L]]), case[[4L]],
                              list(tick_size = 0.01, capital = 1000, size = 10,
                                   size_type = "units", commission_fixed = 1)))
    want <- if (nzchar(case[[5L]])) {
      utils::read.table(text = case[[5L]], col.names = cols[seq_len(
        length(strsplit(strsplit(case[[5L]], "\n")[[1L]][1L], " ")[[1L]]))])
    } else {
      NULL
    }
    expect_identical(nrow(bt$trades), NROW(want), label = label)
    for (col in names(want)) {
      expect_equal(bt$trades[[col]], as.vector(want[[col]]), tolerance = 1e-9,
                   label = paste(label, col))
    }
    expect_equal(as.vector(bt$equity), case[[6L]], tolerance = 1e-9, label = label)
    expect_identical(bt$cancelled, case[[7L]], label = label)
    expect_identical(bt$skipped, 0L, label = label)
  }
}

test_that("entry orders and re-entries fill, stop and cost what the hand-worked table says", {
  # Ten units a trade, 1 a fill, a tick of 0.01, capital 1000; the equity is
  # the cash plus ten units times the close. Trades: Entry EntryPrice Exit
  # ExitPrice Reason MinPrice MaxPrice Units Fees PnL, one per line.
  long <- c(0, 1, 1, 1, 1, 0)
  short <- -long
  dip <- c(0, 1, 1, 1, 1, 1, 1, 0)
  cases <- list(
    list("limit at its level: 100 x 0.98 = 98, touched by bar 3's low",
         order_bars_fall, long, list(entry_order = "limit", entry_offset = 0.02),
         "3 98 6 101 0 95 102 10 2 28", c(1000, 1000, 989, 999, 999, 1028), 0L),
    list("limit below an open: 99.5 rests above bar 3's open of 99, fills there",
         order_bars_fall, long, list(entry_order = "limit", entry_offset = 0.005),
         "3 99 6 101 0 95 102 10 2 18", c(1000, 1000, 979, 989, 989, 1018), 0L),
    list("short stop at its level: 98, touched on the way down",
         order_bars_fall, short, list(entry_order = "stop", entry_offset = 0.02),
         "3 98 6 101 0 95 102 -10 2 -32", c(1000, 1000, 1009, 999, 999, 968), 0L),
    list("short stop past the open: 99.5, bar 3 opens at 99 and sells there",
         order_bars_fall, short, list(entry_order = "stop", entry_offset = 0.005),
         "3 99 6 101 0 95 102 -10 2 -22", c(1000, 1000, 1019, 1009, 1009, 978), 0L),
    list("long stop 100.5 expires after 3 bars unfilled",
         order_bars_fall, long, list(entry_order = "stop", entry_offset = 0.005,
                                     entry_expiry = 3L),
         "", rep(1000, 6), 1L),
    list("long stop 100.5 of 4 bars fills on bar 6; the low came before the fill",
         order_bars_fall, long, list(entry_order = "stop", entry_offset = 0.005,
                                     entry_expiry = 4L, stop_loss = 0.01),
         "6 100.5 6 101 0 100.5 102 10 2 3", c(rep(1000, 5), 1003), 0L),
    list("an order outlived by its signal is cancelled",
         order_bars_fall, c(0, 1, 1, 0, 0, 0),
         list(entry_order = "stop", entry_offset = 0.005, entry_expiry = 10L),
         "", rep(1000, 6), 1L),
    list("limit fill at 98 and its stop at 97.02 on the same bar",
         order_bars_fall, long, list(entry_order = "limit", entry_offset = 0.02,
                                     stop_loss = 0.01),
         "3 98 3 97.02 3 97.02 100 10 2 -11.8", c(1000, 1000, rep(988.2, 4)), 0L),
    list("limit fill at 98 and its target at 98.98 on the same bar",
         order_bars_fall, long, list(entry_order = "limit", entry_offset = 0.02,
                                     profit_target = 0.01),
         "3 98 3 98.98 10 96 98.98 10 2 7.8", c(1000, 1000, rep(1007.8, 4)), 0L),
    list("limit fill with both reached on its bar: the low comes first, the stop",
         order_bars_fall, long, list(entry_order = "limit", entry_offset = 0.02,
                                     stop_loss = 0.01, profit_target = 0.01),
         "3 98 3 97.02 3 97.02 100 10 2 -11.8", c(1000, 1000, rep(988.2, 4)), 0L),
    list("no re-entry: stopped at 98 on bar 3",
         order_bars_dip, dip, list(stop_loss = 0.02),
         "2 100 3 98 3", c(1000, 999, rep(978, 6)), 0L),
    list("re-entry at the close of the stop's bar",
         order_bars_dip, dip, list(stop_loss = 0.02, reenter = TRUE),
         "2 100 3 98 3 98 100 10 2 -22\n3 98 8 101.5 0 97 102 10 2 33",
         c(1000, 999, 977, 982, 992, 1002, 1007, 1011), 0L),
    list("re-entry after a cooldown of 2 bars, at the close of bar 5",
         order_bars_dip, dip, list(stop_loss = 0.02, reenter = TRUE, cooldown = 2L),
         "2 100 3 98 3 98 100 10 2 -22\n5 99.5 8 101.5 0 99 102 10 2 18",
         c(1000, 999, 978, 978, 977, 987, 992, 996), 0L),
    list("a cooldown that outlasts the signal: no re-entry",
         order_bars_dip, dip, list(stop_loss = 0.02, reenter = TRUE, cooldown = 5L),
         "2 100 3 98 3 98 100 10 2 -22", c(1000, 999, rep(978, 6)), 0L),
    list("re-entry filled at the next open",
         order_bars_dip, dip, list(stop_loss = 0.02, reenter = TRUE, entry = "next_open"),
         "3 100 3 98 3 98 100 10 2 -22\n4 98 8 101.5 0 97 102 10 2 33",
         c(1000, 1000, 978, 982, 992, 1002, 1007, 1011), 0L),
    list("re-entry by the same limit order: 99 stopped at 97.02, then 97.02 to the end",
         order_bars_dip, dip, list(entry_order = "limit", entry_offset = 0.01,
                                   stop_loss = 0.02, reenter = TRUE),
         "3 99 3 97.02 3 97.02 100 10 2 -21.8\n4 97.02 8 101.5 0 97 102 10 2 42.8",
         c(1000, 1000, 978.2, 992, 1002, 1012, 1017, 1021), 0L)
  )
  expect_order_table(cases)
})

# Hourly bars in UTC over two days, with a session of 10:00 to 12:00 UTC:
# bars 3 to 5 and 7 to 9 are inside it, and 5 and 9 end their sessions.
# Bar 2 (09:00) falls to 97 before the session; bar 4 dips to 97.5 inside
# it; bar 7 opens the second day at 100 and falls to 96.
order_bars_session <- data.frame(
  Time = as.POSIXct("2024-01-08 08:00", tz = "UTC") + 3600 * c(0:5, 26:28),
  order_bars(c(
    100, 101, 99, 100,
    100, 100, 97, 98,
    98.5, 100, 98.2, 100,
    98.6, 99, 97.5, 98,
    98, 100, 98, 99.5,
    99.5, 100, 99, 100,
    100, 100.5, 96, 97,
    97, 98, 96.5, 97.5,
    97.5, 99, 97, 98
  ))
)

test_that("entry orders and re-entries inside a session fill as the hand-worked table says", {
  # The same conventions as the table above; the session rules: an order
  # fills only on bars inside the session, which alone count towards its
  # expiry; with flat_at_close it is cancelled at its session's last bar,
  # and none is placed at that bar's close.
  bars <- order_bars_session
  session <- list(session = c("10:00", "12:00"), session_tz = "UTC")
  from_1 <- c(1, 1, 1, 1, 1, 0, 0, 0, 0)
  from_3 <- c(0, 0, 1, 1, 1, 1, 1, 1, 1)
  from_5 <- c(0, 0, 0, 0, 1, 1, 1, 1, 1)
  limit <- function(offset, ...) c(list(entry_order = "limit", entry_offset = offset),
                                   session, list(...))
  cases <- list(
    list("limit 98 signalled before the session: bar 2 reaches it outside, bar 4 fills it",
         bars, from_1, limit(0.02, entry_expiry = 2L),
         "4 98 6 100 0 97.5 100 10 2 18", c(1000, 1000, 1000, 999, 1014, rep(1018, 4)), 0L),
    list("the same without a session fills on bar 2",
         bars, from_1, list(entry_order = "limit", entry_offset = 0.02, entry_expiry = 2L),
         "2 98 6 100 0 97 100 10 2 18", c(1000, 999, 1019, 999, 1014, rep(1018, 4)), 0L),
    list("an expiry of 1 counts bar 3 only, the first inside: cancelled",
         bars, from_1, limit(0.02), "", rep(1000, 9), 1L),
    list("limit 96.5 from bar 3 rests over the night and fills on the second day",
         bars, from_3, limit(0.035, entry_expiry = 3L),
         "7 96.5 9 98 0 96 100.5 10 2 13", c(rep(1000, 6), 1004, 1009, 1013), 0L),
    list("with flat_at_close it is a day order, cancelled at bar 5",
         bars, from_3, limit(0.035, entry_expiry = 3L, flat_at_close = TRUE),
         "", rep(1000, 9), 1L),
    list("a signal at the session's close places its stop at the next close: 100.5",
         bars, from_5, c(list(entry_order = "stop", entry_offset = 0.005, flat_at_close = TRUE),
                         session),
         "7 100.5 9 98 0 96.5 100.5 10 2 -27", c(rep(1000, 6), 964, 969, 973), 0L),
    list("a re-entry after a stop inside the session, closed at the session's close",
         bars, from_3, c(list(stop_loss = 0.01, reenter = TRUE, flat_at_close = TRUE), session),
         "3 100 4 98.6 1 98.6 100 10 2 -16\n4 98 5 99.5 16 98 100 10 2 13",
         c(1000, 1000, 999, 983, rep(997, 5)), 0L)
  )
  expect_order_table(cases)
})

test_that("entry orders and re-entries in the ledger agree with the plain-R ledger", {
  grid <- expand.grid(entry_order = 0:2, next_open = c(FALSE, TRUE), reenter = c(FALSE, TRUE))
  for (k in seq_len(nrow(grid))) {
    for (seed in 1:3) {
      g <- grid[k, ]
      bars <- make_bars(120, 50 * k + seed, volatility = 0.015, tick = 0.01)
      tl <- random_ledger_trades(120, 50 * k + seed)
      s <- ledger_settings(
        tick_size = c(0, 0.01, 0.05)[seed], next_open = g$next_open,
        entry_order = g$entry_order, entry_offset = c(0, 0.003, 0.01)[seed],
        entry_expiry = c(1L, 3L, 1000L)[seed], reenter = g$reenter,
        cooldown = c(0L, 1L, 4L)[seed], commission = 0.001, commission_fixed = 0.2 * seed,
        slippage = 0.0005, capital = 10000, size = c(1, 3000, 20)[seed],
        size_type = seed - 1L, whole_units = seed == 3L, relative = seed != 2L)
      expect_ledger_matches(bars, tl, s, sprintf("case %d, seed %d", k, seed))
    }
  }
})

test_that("leveraged accounts with entry orders and re-entry are ruined as the plain-R ledger says", {
  # Seeds whose equity passes near 0 only at the bar of ruin: an equity of
  # 0.1 left of 1000 magnifies the order of the additions into the returns.
  liquidated <- 0
  for (seed in 5:12) {
    bars <- make_bars(100, seed, volatility = 0.05)
    tl <- random_ledger_trades(100, seed)
    s <- ledger_settings(entry_order = 1L + seed %% 2L, entry_offset = 0.01,
                         entry_expiry = 2L, reenter = TRUE, cooldown = seed %% 3L,
                         next_open = seed > 4, commission = 0.002, commission_fixed = 2,
                         capital = 1000, size = 8)
    res <- expect_ledger_matches(bars, tl, s, sprintf("seed %d", seed))
    liquidated <- liquidated + sum(res$trades$Reason == 14L)
  }
  expect_gt(liquidated, 0)
})

test_that("a sweep over the order arguments stays on the native batch and equals backtest()", {
  bars <- make_bars(400, 3, volatility = 0.012, tick = 0.01)
  strategy <- function(ohlc, k) rep(rep(c(1, 1, 0, -1, -1, 0), each = k), length.out = nrow(ohlc))
  grid <- expand.grid(k = c(3, 7), entry_order = c("market", "limit", "stop"),
                      entry_offset = c(0, 0.004), entry_expiry = c(1L, 4L),
                      reenter = c(FALSE, TRUE), cooldown = c(0L, 2L),
                      stringsAsFactors = FALSE)
  grid$stop_loss <- 0.01
  grid$profit_target <- ifelse(seq_len(nrow(grid)) %% 2 == 0, 0.015, NA)
  grid$entry <- ifelse(seq_len(nrow(grid)) %% 3 == 0, "next_open", "close")
  expect_sweep_on_batch(bars, strategy, grid, function(row) strategy(bars, row$k))
})

test_that("entry_order = \"market\" leaves the other order arguments without effect", {
  bars <- make_bars(200, 9, tick = 0.01)
  ind <- rep(c(0, 1, 1, 1, -1, -1, 0), length.out = 200)
  plain <- backtest(bars, ind, stop_loss = 0.01, entry = "next_open")
  set <- backtest(bars, ind, stop_loss = 0.01, entry = "next_open", entry_order = "market",
                  entry_offset = 0.5, entry_expiry = 9L)
  plain$call <- set$call <- NULL
  expect_identical(set, plain)
  expect_identical(plain$cancelled, 0L)
})

test_that("the order arguments are checked by name", {
  bars <- order_bars_fall
  ind <- c(0, 1, 1, 1, 1, 0)
  bad <- list(
    list(entry_order = "limit_order"), list(entry_order = 1),
    list(entry_offset = -0.01), list(entry_offset = 1), list(entry_offset = NA),
    list(entry_expiry = 0L), list(entry_expiry = 1.5), list(reenter = NA),
    list(reenter = "yes"), list(cooldown = -1L), list(cooldown = 0.5)
  )
  for (args in bad) {
    err <- expect_error(do.call(backtest, c(list(bars, ind), args)),
                        class = "vostrel_error_argument")
    expect_identical(err$argument, names(args))
    expect_match(conditionMessage(err), names(args), fixed = TRUE)
  }
  # The native reader names the setting too.
  s <- ledger_settings(entry_order = 3L)
  expect_error(native_ledger(bars, ledger_trades(2, 6), s), "settings$entry_order",
               fixed = TRUE)
  s <- ledger_settings(entry_expiry = 0L)
  expect_error(native_ledger(bars, ledger_trades(2, 6), s), "settings$entry_expiry",
               fixed = TRUE)
})

test_that("print() counts the entry orders cancelled unfilled", {
  bars <- make_bars(300, 4, volatility = 0.01, tick = 0.01)
  ind <- rep(c(0, 1, 1, 1, 1, 0), length.out = 300)
  bt <- backtest(bars, ind, entry_order = "limit", entry_offset = 0.02, tick_size = 0.01)
  expect_gt(bt$cancelled, 1L)
  expect_output(print(bt), sprintf("%d entry orders cancelled unfilled", bt$cancelled),
                fixed = TRUE)
  expect_false(any(grepl("cancelled", capture.output(print(backtest(bars, ind))))))
})
