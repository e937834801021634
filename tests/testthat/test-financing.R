# Financing (borrow fees on shorts, interest on cash), margin calls and
# trading sessions: hand-worked cases, the plain-R ledger on random cases,
# the arguments' checks and the native batch of sweeps.

# Bars of one price path on the times `times`, with the open at the close.
financing_bars <- function(times, close) {
  data.frame(Time = times, Open = close, High = close, Low = close, Close = close)
}

test_that("weekend borrow fees, a margin call and a session close come out as worked by hand", {
  # Each case written out: the trade's fills, units, fees, financing, PnL
  # and reason, and the equity of every bar.
  # 1. A short of 100 units at 50 from Thursday to Tuesday, borrow 3.65 % a
  #    year (0.01 % a day of the short value at the close before), 0.1 %
  #    commission: Friday pays one day on 5000 (0.50), Monday three (1.50),
  #    Tuesday one day on 4800 (0.48).
  # 2. A long of three times the equity (30 units at 100, cash -2000),
  #    cash at 36.5 % a year (0.1 % a day), maintenance margin 25 %: on the
  #    second bar the cash pays 2 and the equity 698 is above 675; on the
  #    third it pays 2.002 and 395.998 is below 600: closed at that close,
  #    not entered again.
  # 3. Hourly bars in UTC, a session of 09:30 to 16:00 in New York (14:30
  #    to 21:00 UTC in January): the long entered at 19:00 UTC is closed at
  #    the close of 21:00 UTC, the session's last bar, though the
  #    indicator still holds it.
  thu <- as.Date("2024-01-04")
  at_utc <- function(x) as.POSIXct(x, tz = "UTC")
  cases <- list(
    weekend = list(
      bars = financing_bars(thu + c(0, 1, 4, 5), c(50, 50, 48, 49)), ind = c(-1, -1, -1, 0),
      args = list(size = 100, size_type = "units", capital = 10000, commission = 0.001,
                  borrow_rate = 0.0365),
      trade = list(Entry = 1L, Exit = 4L, Units = -100, EntryFill = 50, ExitFill = 49,
                   Fees = 9.9, Financing = 2.48, PnL = 87.62, ReasonLabel = "signal"),
      equity = c(9995, 9994.5, 10193, 10087.62), financing = 2.48),
    margin_call = list(
      bars = financing_bars(as.Date("2024-01-08") + 0:3, c(100, 90, 80, 85)),
      ind = c(3, 3, 3, 3),
      args = list(capital = 1000, cash_rate = 0.365, maintenance_margin = 0.25),
      trade = list(Entry = 1L, Exit = 3L, Units = 30, EntryFill = 100, ExitFill = 80,
                   Fees = 0, Financing = 4.002, PnL = -604.002, ReasonLabel = "margin call"),
      equity = c(1000, 698, 395.998, 395.998), financing = 4.002),
    session_close = list(
      bars = financing_bars(at_utc(c("2024-01-08 19:00", "2024-01-08 20:00", "2024-01-08 21:00",
                                     "2024-01-08 22:00", "2024-01-09 15:00")),
                            c(10, 11, 12, 13, 14)),
      ind = c(1, 1, 1, 1, 0),
      args = list(capital = 1000, session = c("09:30", "16:00"),
                  session_tz = "America/New_York", flat_at_close = TRUE),
      trade = list(Entry = 1L, Exit = 3L, Units = 100, EntryFill = 10, ExitFill = 12, Fees = 0,
                   PnL = 200, ReasonLabel = "session close"),
      equity = c(1000, 1100, 1200, 1200, 1200), financing = NULL)
  )
  for (name in names(cases)) {
    k <- cases[[name]]
    bt <- do.call(backtest, c(list(k$bars, k$ind), k$args, list(benchmark = NULL)))
    expect_identical(nrow(bt$trades), 1L, label = name)
    for (col in names(k$trade)) {
      expect_equal(bt$trades[[col]], k$trade[[col]], tolerance = 1e-12,
                   label = paste(name, col))
    }
    expect_equal(bt$equity, k$equity, tolerance = 1e-12, label = paste(name, "equity"))
    expect_equal(bt$financing, k$financing, tolerance = 1e-12, label = paste(name, "financing"))
    expect_equal(backtest_stats(bt)$financing, k$financing, tolerance = 1e-12,
                 label = paste(name, "statistic"))
  }
  # The session on the clock of the bars themselves, in UTC, is the same.
  k <- cases$session_close
  utc <- backtest(k$bars, k$ind, capital = 1000, session = c("14:30", "21:00"),
                  flat_at_close = TRUE, benchmark = NULL)
  expect_identical(utc$trades$Exit, 3L)
  expect_identical(utc$trades$Reason, 16L)
})

test_that("financing columns and figures appear only where a rate accrues them", {
  bars <- make_bars(60, 1, dates = as.Date("2021-01-01"), shape = "data.frame")
  ind <- rep(c(0, 1, 1, -1, -1, 0), 10)
  plain <- backtest(bars, ind)
  margin <- backtest(bars, ind, maintenance_margin = 0.1)
  expect_false("Financing" %in% names(plain$trades))
  expect_false("Financing" %in% names(margin$trades))
  expect_null(plain$financing)
  expect_identical(names(backtest_stats(plain)), stat_names)
  # A margin that is never reached changes nothing.
  expect_identical(margin$equity, plain$equity)
  fin <- backtest(bars, ind, borrow_rate = 0.05, cash_rate = 0.03, cash_interest = TRUE)
  expect_identical(names(fin$trades), c(names(plain$trades), "Financing"))
  expect_identical(names(backtest_stats(fin)), c(stat_names, "financing"))
  expect_true(any(grepl("^Financing paid", capture.output(summary(fin)))))
  expect_false(any(grepl("^Financing paid", capture.output(summary(plain)))))
  # Only shorts pay the borrow fee.
  borrow <- backtest(bars, ind, borrow_rate = 0.05)
  expect_true(all(borrow$trades$Financing[borrow$trades$Position < 0] > 0))
  expect_true(all(borrow$trades$Financing[borrow$trades$Position > 0] == 0))
  # The cash earns interest, on the short's proceeds too, and while flat:
  # the trades' part plus the flat bars' interest is the account's.
  expect_lt(fin$financing, sum(fin$trades$Financing))
  final <- fin$equity[[60]]
  expect_equal(final, 1 + sum(fin$trades$PnL) - (fin$financing - sum(fin$trades$Financing)),
               tolerance = 1e-12)
})

test_that("a rate of 0 adds nothing, not even NaN from an infinite price", {
  # A short held over a bar whose close is infinite (bars played as they
  # are), which ruins the account: a borrow fee at a rate of 0 would be
  # 0 x Inf on the bar after.
  cl <- c(10, 11, Inf, 12, 11, 10)
  bars <- financing_bars(as.Date("2024-01-01") + 0:5, cl)
  ind <- c(-1, -1, -1, -1, 0, 0)
  cash_only <- backtest(bars, ind, cash_rate = 0.1, cash_interest = TRUE, relative = FALSE,
                        check_bars = FALSE, benchmark = NULL)
  expect_true(is.finite(cash_only$trades$Financing))
  expect_true(is.finite(cash_only$financing))
  expect_identical(cash_only$trades$ReasonLabel, "liquidation")
  # The same with the borrow fee at 0 and the interest on: identical to no
  # rate at all where no cash interest is earned.
  none <- backtest(bars, ind, relative = FALSE, check_bars = FALSE, benchmark = NULL)
  zero <- backtest(bars, ind, cash_rate = 0.1, relative = FALSE, check_bars = FALSE,
                   benchmark = NULL)
  expect_identical(zero$equity, none$equity)
  expect_identical(zero$trades$Financing, 0)
})

test_that("the ledger's financing, margin calls and sessions agree with the plain-R ledger", {
  seen <- c(margin = 0, ruin = 0, session = 0, financed = 0)
  for (seed in 1:24) {
    set.seed(seed)
    n <- 90
    bars <- make_bars(n, seed, volatility = 0.03)
    tl <- random_ledger_trades(n, seed)
    # Bars 5 minutes apart inside days, with nights and weekends between.
    step <- sample(c(300, 300, 300, 64800, 237600), n - 1, replace = TRUE, prob = c(8, 8, 8, 2, 1))
    times <- 1.7e9 + c(0, cumsum(step))
    session <- if (seed %% 3 == 0) {
      inside <- stats::runif(n) < 0.8
      nxt <- c(inside[-1] & step < 3600, FALSE)
      as.integer(inside) + (inside & !nxt)
    }
    s <- ledger_settings(
      next_open = seed %% 2 == 0, commission = 0.001, commission_fixed = 0.5 * (seed %% 2),
      slippage = 0.0005, capital = 1000, size = c(1, 4, 12)[seed %% 3 + 1],
      relative = seed %% 4 != 1, tick_size = 0.01,
      borrow_rate = c(0, 0.05, 2)[seed %% 3 + 1], cash_rate = c(0.04, 0, 1.5)[seed %% 3 + 1],
      cash_interest = seed %% 5 < 2, maintenance_margin = c(0, 0.2, 0.5, 1.1)[seed %% 4 + 1],
      times = times, session = session, flat_at_close = !is.null(session) && seed %% 2 == 1)
    res <- native_ledger(bars, tl, s)
    ref <- ref_ledger(bars, tl, s)
    for (col in names(ref$trades)) {
      expect_equal(res$trades[[col]], ref$trades[[col]], tolerance = 1e-12,
                   label = paste("seed", seed, col))
    }
    for (part in c("returns", "equity", "drawdown", "skipped", "ruined", "financing")) {
      expect_equal(res[[part]], ref[[part]], tolerance = 1e-12,
                   label = paste("seed", seed, part))
    }
    seen <- seen + c(sum(res$trades$Reason == 15L), sum(res$trades$Reason == 14L),
                     sum(res$trades$Reason == 16L), res$financing != 0)
  }
  # Every rule was met on the way.
  expect_true(all(seen > 0), label = paste(names(seen), seen, collapse = ", "))
})

test_that("the financing and session arguments are checked", {
  bars <- make_bars(30, 2, dates = as.Date("2021-01-01"), shape = "data.frame")
  plain <- make_bars(30, 2)
  ind <- rep(c(0, 1, 1), 10)
  cases <- list(
    list(args = list(borrow_rate = -0.1), arg = "borrow_rate"),
    list(args = list(cash_rate = NA), arg = "cash_rate"),
    list(args = list(cash_interest = "yes"), arg = "cash_interest"),
    list(args = list(maintenance_margin = Inf), arg = "maintenance_margin"),
    list(args = list(session = "09:30"), arg = "session"),
    list(args = list(session = c("09:30", "24:00")), arg = "session"),
    list(args = list(session = c("9:30", "16:00")), arg = "session"),
    list(args = list(session_tz = "Mars/Olympus"), arg = "session_tz"),
    list(args = list(flat_at_close = TRUE), arg = "flat_at_close"),
    # a session with daily bars
    list(args = list(session = c("09:30", "16:00")), arg = "session", pattern = "daily"),
    # rates on bars without times
    list(args = list(borrow_rate = 0.1), arg = "borrow_rate", bars = plain,
         pattern = "without times"),
    list(args = list(cash_rate = 0.1), arg = "cash_rate", bars = plain)
  )
  for (k in cases) {
    b <- if (is.null(k$bars)) bars else k$bars
    e <- expect_error(do.call(backtest, c(list(b, ind), k$args)),
                      class = "vostrel_error_argument")
    expect_identical(e$argument, k$arg)
    if (!is.null(k$pattern)) expect_match(conditionMessage(e), k$pattern, fixed = TRUE)
  }
  # Rates of 0 and a margin need no times.
  expect_no_error(backtest(plain, ind, maintenance_margin = 0.3, cash_interest = TRUE))
})

test_that("session codes mark the last bar of each session, over midnight too", {
  t <- as.POSIXct("2024-03-08 20:00", tz = "UTC") + (0:12) * 3600
  # 20:00 .. 08:00 UTC; a session from 22:00 to 02:00 UTC runs over midnight
  codes <- vostrel:::session_bar_codes(t, c("22:00", "02:00"), "UTC")
  expect_identical(codes, c(0L, 0L, 1L, 1L, 1L, 1L, 2L, 0L, 0L, 0L, 0L, 0L, 0L))
  # Bars only inside the session, one day after the other: the last of each
  # day ends its session.
  day <- as.POSIXct(c("2024-03-07 15:00", "2024-03-07 20:00", "2024-03-08 15:00",
                      "2024-03-08 20:00"), tz = "UTC")
  expect_identical(vostrel:::session_bar_codes(day, c("09:30", "16:00"), "America/New_York"),
                   c(1L, 2L, 1L, 2L))
  # The start and the end are both inside.
  edge <- as.POSIXct(c("2024-03-07 09:29:59", "2024-03-07 09:30:00", "2024-03-07 16:00:00",
                       "2024-03-07 16:00:01"), tz = "America/New_York",
                     format = "%Y-%m-%d %H:%M:%S")
  expect_identical(vostrel:::session_bar_codes(edge, c("09:30", "16:00"), NULL),
                   c(0L, 1L, 2L, 0L))
})

# The session codes read the direct way: as.POSIXlt() of every bar in the
# zone, its offset from UTC, and the time of day and day by arithmetic.
direct_session_codes <- function(index, session, tz) {
  secs <- as.double(unclass(as.POSIXct(index)))
  lt <- as.POSIXlt(index, tz = tz)
  off <- lt$gmtoff
  local <- if (length(off) == length(secs) && !anyNA(off)) {
    secs + off
  } else {
    vostrel:::days_from_civil(lt$year + 1900, lt$mon + 1, lt$mday) * 86400 +
      lt$hour * 3600 + lt$min * 60 + lt$sec
  }
  tod <- local %% 86400
  day <- local %/% 86400
  se <- vostrel:::session_seconds(session)
  if (se[1L] <= se[2L]) {
    inside <- tod >= se[1L] & tod <= se[2L]
  } else {
    inside <- tod >= se[1L] | tod <= se[2L]
    day <- day - (tod <= se[2L])
  }
  n <- length(inside)
  as.integer(inside) + (inside & !c(inside[-1L] & day[-1L] == day[-n], FALSE))
}

test_that("session codes equal the direct reading of every bar, across changes of the clock", {
  zones <- c("America/New_York", "Europe/London", "Australia/Lord_Howe", "Asia/Kolkata", "UTC")
  sessions <- list(c("09:30", "16:00"), c("22:00", "02:30"), c("01:30", "02:30:30"),
                   c("00:00", "23:59:59"))
  set.seed(7)
  utc <- function(x) as.POSIXct(x, tz = "UTC")
  # Lord Howe moves its clock by 30 minutes at 02:00 local (15:00 UTC the
  # day before, in April and October); New York's changes fall at 07:00 and
  # 06:00 UTC, London's at 01:00 UTC; Kolkata has had none since 1945.
  instants <- utc(c("2024-04-06 15:00:00", "2024-10-05 15:30:00", "2024-03-10 07:00:00",
                    "2024-11-03 06:00:00", "2024-03-31 01:00:00", "2024-10-27 01:00:00"))
  times <- list(
    # 10-minute bars around the clock over a year
    ten = utc("2024-01-01") + 600 * (0:52600),
    # a bar a second either side of and at each change
    edges = .POSIXct(sort(unique(c(outer(as.numeric(instants), -2:2, `+`)))), tz = "UTC"),
    # irregular steps from seconds to days, fractions of a second included,
    # over the 1940s, when zones changed their clocks often
    ragged = utc("1940-01-01") + cumsum(c(0, stats::rexp(20000, 1 / 9000))),
    one = utc("2024-04-06 15:00:00")
  )
  for (tz in zones) for (session in sessions) for (kind in names(times)) {
    x <- times[[kind]]
    expect_identical(vostrel:::session_bar_codes(x, session, tz),
                     direct_session_codes(x, session, tz),
                     label = paste(tz, paste(session, collapse = "-"), kind))
  }
  # Bar times in the zone itself, and out of order (read bar by bar).
  x <- as.POSIXct("2024-03-09 20:00", tz = "America/New_York") + 900 * (0:200)
  expect_identical(vostrel:::session_bar_codes(x, c("01:00", "03:30"), NULL),
                   direct_session_codes(x, c("01:00", "03:30"), "America/New_York"))
  shuffled <- x[c(2, 1, 3:201)]
  expect_identical(vostrel:::session_bar_codes(shuffled, c("01:00", "03:30"), NULL),
                   direct_session_codes(shuffled, c("01:00", "03:30"), "America/New_York"))
})

test_that("the daily-bar test of a session reads the median step between bars", {
  # Steps of 23 hours and 25 hours, half and half: a median of exactly a
  # day (the mean of the two middle steps) is daily; of three steps, the
  # middle one decides.
  day <- as.POSIXct("2024-01-01", tz = "UTC")
  daily <- list(c(82800, 90000, 82800, 90000), c(82800, 90000, 90000))
  intraday <- list(c(82800, 90000, 82800, 86399), c(82800, 82800, 90000), 3600)
  for (steps in daily) {
    expect_error(vostrel:::session_bar_codes(day + cumsum(c(0, steps)), c("09:30", "16:00"),
                                             "UTC"), "daily bars",
                 class = "vostrel_error_argument")
  }
  for (steps in intraday) {
    expect_length(vostrel:::session_bar_codes(day + cumsum(c(0, steps)), c("09:30", "16:00"),
                                              "UTC"), length(steps) + 1L)
  }
})

test_that("sweeps over the rates and the margin stay on the native batch", {
  bars <- do.call(make_bars, c(list(400, seed = 5), sweep_test_bars_args))
  grid <- expand.grid(n = c(5, 12), short = c(FALSE, TRUE), borrow_rate = c(0, 0.05, 1),
                      cash_rate = c(0, 0.2), cash_interest = c(FALSE, TRUE),
                      maintenance_margin = c(0, 0.4, 1.1))
  expect_sweep_on_batch(bars, sweep_test_strategy, grid,
                        function(row) sweep_test_strategy(bars, row$n, row$short), size = 2)
})

test_that("a sweep ranks by the financing, lowest first, and without rates it is 0", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  bars <- do.call(make_bars, c(list(300, seed = 6), sweep_test_bars_args))
  grid <- expand.grid(n = c(5, 12), short = TRUE, borrow_rate = c(0, 0.5, 2))
  sw <- sweep_backtest(bars, sweep_test_strategy, grid, metric = "financing")
  expect_identical(attr(sw, "metric"), "financing")
  expect_false(is.unsorted(sw$financing))
  expect_identical(sw$financing[sw$borrow_rate == 0], c(0, 0))
  expect_true(all(sw$financing[sw$borrow_rate > 0] > 0))
  # No row with a rate: the column is all 0, and the sweep keeps the grid's order.
  flat <- sweep_backtest(bars, sweep_test_strategy, list(n = c(5, 12)), metric = "financing")
  expect_identical(flat$financing, c(0, 0))
  expect_identical(flat$n, c(5, 12))
  expect_null(sweep_backtest(bars, sweep_test_strategy, list(n = c(5, 12)))$financing)
})

test_that("sweeps with a session or with rates on bars without times go row by row", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  t <- as.POSIXct("2024-01-08 14:00", tz = "UTC") + (0:199) * 1800
  bars <- make_bars(200, 8, shape = "data.frame")
  bars <- cbind(Time = t, bars)
  sw <- sweep_backtest(bars, sweep_test_strategy, list(n = c(5, 10)),
                       session = c("09:30", "16:00"), session_tz = "America/New_York",
                       flat_at_close = TRUE)
  ind <- sweep_test_strategy(bars, 5)
  bt <- backtest(bars, ind, session = c("09:30", "16:00"), session_tz = "America/New_York",
                 flat_at_close = TRUE)
  expect_identical(sweep_in_grid_order(sw)[1, ], backtest_stats(bt)[stat_names])
  expect_true(all(bt$trades$ReasonLabel %in% c("session close", "signal", "end of data")))
  # Rates on bars without times: each row fails with backtest()'s message.
  plain <- make_bars(100, 3, shape = "data.frame")
  expect_warning(
    sw <- sweep_backtest(plain, sweep_test_strategy, list(n = 5, borrow_rate = c(0, 0.1))),
    "must be 0 on bars without times", class = "vostrel_warning")
  expect_identical(sum(is.na(sw$trades)), 1L)
  # A session argument without a session fails as backtest() does.
  expect_warning(
    sw <- sweep_backtest(plain, sweep_test_strategy, list(n = 5, flat_at_close = c(FALSE, TRUE))),
    "without a `session`", class = "vostrel_warning")
  expect_identical(sw$flat_at_close[is.na(sw$trades)], TRUE)
})

# The session codes of `times` read from their printed clock in `tz`: the
# plain-R reading of the session rule, for the comparisons below.
ref_session_codes <- function(times, session, tz) {
  clock <- format(times, "%H:%M:%S", tz = tz)
  date <- as.Date(format(times, "%Y-%m-%d", tz = tz))
  start <- if (nchar(session[1]) == 5L) paste0(session[1], ":00") else session[1]
  end <- if (nchar(session[2]) == 5L) paste0(session[2], ":00") else session[2]
  inside <- if (start <= end) clock >= start & clock <= end else clock >= start | clock <= end
  if (start > end) date[clock <= end] <- date[clock <= end] - 1
  n <- length(times)
  codes <- as.integer(inside)
  for (i in which(inside)) {
    if (i == n || !inside[i + 1L] || date[i + 1L] != date[i]) codes[i] <- 2L
  }
  codes
}

test_that("backtest() with rates and sessions agrees with the plain-R ledger across summer time", {
  # 15-minute bars around the clock over the change to summer time in New
  # York (10 March 2024), with gaps of a weekend, in UTC.
  for (seed in 1:6) {
    set.seed(seed)
    n <- 700
    step <- sample(c(900, 900, 900, 900, 172800), n - 1, replace = TRUE,
                   prob = c(40, 40, 40, 40, 1))
    times <- as.POSIXct("2024-03-07 00:00", tz = "UTC") + c(0, cumsum(step))
    bars <- make_bars(n, seed, volatility = 0.01)
    ohlc <- data.frame(Time = times, Open = bars[, 1], High = bars[, 2], Low = bars[, 3],
                       Close = bars[, 4])
    ind <- rep(sample(c(-1, 0, 1, 2), ceiling(n / 9), replace = TRUE), each = 9)[seq_len(n)]
    session <- list(c("09:30", "16:00"), c("20:00", "03:30:30"))[[seed %% 2 + 1]]
    args <- list(borrow_rate = 0.5, cash_rate = 0.3, cash_interest = seed %% 3 == 0,
                 maintenance_margin = 0.4, size = 1.5, commission = 0.001,
                 entry = if (seed > 3) "next_open" else "close", session = session,
                 session_tz = "America/New_York", flat_at_close = seed %% 2 == 0)
    bt <- do.call(backtest, c(list(ohlc, ind), args, list(benchmark = NULL)))
    tl <- trades_from_indicator(ind)
    s <- ledger_settings(next_open = seed > 3, commission = 0.001, size = 1.5,
                         borrow_rate = 0.5, cash_rate = 0.3, cash_interest = seed %% 3 == 0,
                         maintenance_margin = 0.4, times = as.numeric(times),
                         session = ref_session_codes(times, session, "America/New_York"),
                         flat_at_close = seed %% 2 == 0)
    ref <- ref_ledger(bars, ledger_trades(tl$Entry, tl$Exit, Side = sign(tl$Position),
                                          Weight = abs(tl$Position)), s)
    for (col in c("Entry", "Exit", "Units", "EntryFill", "ExitFill", "Fees", "Financing", "PnL",
                  "Reason")) {
      expect_equal(bt$trades[[col]], ref$trades[[col]], tolerance = 1e-12,
                   label = paste("seed", seed, col))
    }
    expect_equal(bt$equity, ref$equity, tolerance = 1e-12, label = paste("seed", seed))
    expect_equal(bt$financing, ref$financing, tolerance = 1e-12, label = paste("seed", seed))
    expect_identical(bt$skipped, ref$skipped, label = paste("seed", seed))
  }
})

test_that("entry orders and re-entries with financing and margin calls agree with the plain-R ledger", {
  # Both sets of rules in one account: orders filled inside a bar, re-entries
  # after stops, financing accrued while the orders wait and while held, and
  # margin calls that end a signal's re-entries.
  seen <- c(cancelled = 0, margin = 0, financed = 0)
  for (seed in 1:12) {
    set.seed(100 + seed)
    n <- 100
    bars <- make_bars(n, 100 + seed, volatility = 0.025, tick = 0.01)
    tl <- random_ledger_trades(n, 100 + seed)
    tl$StopLoss <- rep(0.02, length(tl$Entry))
    step <- sample(c(86400, 86400, 259200), n - 1, replace = TRUE)
    s <- ledger_settings(
      next_open = seed %% 2 == 0, entry_order = seed %% 3, entry_offset = 0.004,
      entry_expiry = c(1L, 3L)[seed %% 2 + 1], reenter = TRUE, cooldown = seed %% 3,
      commission = 0.001, slippage = 0.0005, capital = 1000, size = c(1, 3, 6)[seed %% 3 + 1],
      tick_size = 0.01, borrow_rate = 0.08, cash_rate = 0.3, cash_interest = seed %% 4 == 0,
      maintenance_margin = c(0, 0.3)[seed %% 2 + 1], times = 1.7e9 + c(0, cumsum(step)))
    res <- expect_ledger_matches(bars, tl, s, paste("seed", seed))
    seen <- seen + c(res$cancelled, sum(res$trades$Reason == 15L), res$financing != 0)
  }
  # The cases reach what they are meant to test.
  expect_true(all(seen > 0), label = paste(names(seen), seen, collapse = ", "))
})

test_that("entry orders and re-entries inside sessions, with financing, agree with the plain-R ledger", {
  # Random session codes over bars with nights and weekends, every order
  # type, re-entries after stops and time limits, with and without
  # financing and flat_at_close.
  seen <- c(cancelled = 0, reentered = 0, session_close = 0, financed = 0)
  for (seed in 1:36) {
    set.seed(300 + seed)
    n <- 120
    bars <- make_bars(n, 300 + seed, volatility = 0.02, tick = 0.01)
    tl <- random_ledger_trades(n, 300 + seed)
    step <- sample(c(300, 300, 300, 64800, 237600), n - 1, replace = TRUE, prob = c(8, 8, 8, 2, 1))
    inside <- stats::runif(n) < 0.75
    nxt <- c(inside[-1] & step < 3600, FALSE)
    financed <- seed %% 4 < 2
    s <- ledger_settings(
      next_open = seed %% 2 == 0, entry_order = seed %% 3, entry_offset = 0.003,
      entry_expiry = c(1L, 2L, 5L)[(seed %/% 3) %% 3 + 1], reenter = seed %% 8 < 6,
      cooldown = (seed %/% 2) %% 3, commission = 0.001, slippage = 0.0005, capital = 1000,
      size = c(1, 3)[seed %% 2 + 1], tick_size = 0.01,
      borrow_rate = if (financed) 0.3 else 0, cash_rate = if (financed) 0.2 else 0,
      cash_interest = seed %% 5 < 2, maintenance_margin = c(0, 0.3)[(seed %/% 2) %% 2 + 1],
      times = 1.7e9 + c(0, cumsum(step)), session = as.integer(inside) + (inside & !nxt),
      flat_at_close = (seed %/% 6) %% 2 == 0)
    res <- expect_ledger_matches(bars, tl, s, paste("seed", seed))
    seen <- seen + c(res$cancelled, sum(duplicated(res$trades$Trade)),
                     sum(res$trades$Reason == 16L), res$financing != 0)
  }
  expect_true(all(seen > 0), label = paste(names(seen), seen, collapse = ", "))
})

test_that("backtest() with entry orders and re-entries in a session agrees with the plain-R ledger", {
  # 15-minute bars around the clock over the change to summer time in New
  # York, as above, with limit and stop orders and re-entries after stops.
  for (seed in 1:6) {
    set.seed(40 + seed)
    n <- 500
    times <- as.POSIXct("2024-03-08 00:00", tz = "UTC") + 900 * (0:(n - 1))
    bars <- make_bars(n, 40 + seed, volatility = 0.01, tick = 0.01)
    ohlc <- data.frame(Time = times, Open = bars[, 1], High = bars[, 2], Low = bars[, 3],
                       Close = bars[, 4])
    ind <- rep(sample(c(-1, 0, 1), ceiling(n / 12), replace = TRUE), each = 12)[seq_len(n)]
    session <- list(c("09:30", "16:00"), c("20:00", "03:30:30"))[[seed %% 2 + 1]]
    order <- c("limit", "stop", "market")[seed %% 3 + 1]
    flat <- seed > 3
    bt <- backtest(ohlc, ind, entry_order = order, entry_offset = 0.002, entry_expiry = 4L,
                   reenter = TRUE, cooldown = seed %% 2, stop_loss = 0.004, tick_size = 0.01,
                   borrow_rate = 0.5, cash_rate = 0.3, size = 1.5, commission = 0.001,
                   session = session, session_tz = "America/New_York", flat_at_close = flat,
                   benchmark = NULL)
    tl <- trades_from_indicator(ind)
    s <- ledger_settings(entry_order = match(order, c("market", "limit", "stop")) - 1L,
                         entry_offset = 0.002, entry_expiry = 4L, reenter = TRUE,
                         cooldown = seed %% 2, tick_size = 0.01, commission = 0.001,
                         size = 1.5, borrow_rate = 0.5, cash_rate = 0.3,
                         times = as.numeric(times), flat_at_close = flat,
                         session = ref_session_codes(times, session, "America/New_York"))
    ref <- ref_ledger(bars, ledger_trades(tl$Entry, tl$Exit, Side = sign(tl$Position),
                                          Weight = abs(tl$Position), StopLoss = 0.004), s)
    for (col in c("Entry", "Exit", "Units", "EntryFill", "ExitFill", "Fees", "Financing", "PnL",
                  "Reason")) {
      expect_equal(bt$trades[[col]], ref$trades[[col]], tolerance = 1e-12,
                   label = paste("seed", seed, col))
    }
    expect_equal(bt$equity, ref$equity, tolerance = 1e-12, label = paste("seed", seed))
    expect_identical(bt$cancelled, ref$cancelled, label = paste("seed", seed))
    expect_identical(bt$skipped, ref$skipped, label = paste("seed", seed))
  }
})

test_that("print() gives the financing paid or earned", {
  days <- as.Date("2024-01-01") + 0:59
  bars <- financing_bars(days, 100 + sin(seq_len(60) / 3))
  ind <- rep(c(0, -1, -1, -1, 0), 12)
  paid <- backtest(bars, ind, borrow_rate = 0.2, capital = 1000)
  expect_gt(paid$financing, 0)
  expect_output(print(paid), "financing paid", fixed = TRUE)
  earned <- backtest(bars, ind, cash_rate = 0.1, cash_interest = TRUE, capital = 1000)
  expect_lt(earned$financing, 0)
  expect_output(print(earned), "financing earned", fixed = TRUE)
})
