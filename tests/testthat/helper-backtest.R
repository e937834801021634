# Fixtures and slow plain-R references for the backtest tests.

# Equity and drawdown of per-bar returns, one bar at a time.
ref_equity <- function(r, relative = TRUE) {
  eq <- numeric(length(r))
  dd <- numeric(length(r))
  level <- if (relative) 1 else 0
  peak <- level
  for (i in seq_along(r)) {
    level <- if (relative) level * (1 + r[i]) else level + r[i]
    peak <- max(peak, level)
    eq[i] <- level
    dd[i] <- if (relative) level / peak - 1 else level - peak
  }
  list(equity = eq, drawdown = dd)
}

# A backtest result built from returns and a trade table by the package's
# own constructor, so that the statistics can be checked without running a
# simulation.
fake_backtest <- function(r, trades = NULL, index = NULL, relative = TRUE,
                          periods_per_year = NULL) {
  if (is.null(trades)) {
    trades <- data.frame(Entry = integer(), Exit = integer(), Position = integer(),
                         Gain = double(), MAE = double(), MFE = double(),
                         Reason = integer(), Bars = integer())
  }
  new_backtest(trades, r, index, relative, periods_per_year, call = quote(fake_backtest()))
}

# Fifteen bars and three trades whose every figure is worked out by hand in
# test-backtest.R: a long trade closed by its trailing stop at the low, a
# short one closed by its target on a gap at the open, a long one closed by
# its time limit.
hand_bars <- function() {
  m <- matrix(c(
    100, 101,  99, 100,
    100, 101,  99, 100,
    101, 106,  99, 105,
    104, 105, 100, 101,
    101, 102, 100, 101,
    101, 102, 100, 101,
    101, 101,  99, 100,
     99, 101,  97,  98,
     95,  96,  94,  95,
     95, 100,  95, 100,
    100, 101,  99, 100,
    100, 103, 100, 102,
    102, 102,  98,  99,
     99, 100,  98, 100,
    100, 101,  99, 100
  ), ncol = 4, byrow = TRUE, dimnames = list(NULL, c("Open", "High", "Low", "Close")))
  m
}
hand_indicator <- c(0, 1, 1, 1, 1, 0, -1, -1, -1, 0, 1, 1, 1, 1, 0)
hand_dates <- as.Date("2024-01-01") + c(0:4, 7:11, 14:18)  # weekdays only

# In absolute mode the account trades one unit, so that the returns are the
# price differences of the bars.
hand_backtest <- function(ohlc = hand_bars(), relative = TRUE) {
  backtest(ohlc, hand_indicator, stop_trailing = c(0.05, NA, NA),
           profit_target = c(NA, 0.04, NA), max_duration = c(0, 0, 2),
           tick_size = 1, relative = relative, size_type = if (relative) "equity" else "units")
}

# Runs each of `methods` (functions of the object) on `x` and returns, for
# those that fail or warn, "label, method: message".
method_problems <- function(x, methods, label) {
  out <- character()
  for (m in names(methods)) {
    msg <- tryCatch({
      withCallingHandlers(utils::capture.output(methods[[m]](x)),
                          warning = function(w) stop(w))
      NULL
    }, error = function(e) conditionMessage(e))
    if (!is.null(msg)) out <- c(out, sprintf("%s, %s: %s", label, m, msg))
  }
  out
}

# Every method of a backtest, as functions of it, for method_problems(); the
# price charts draw `bars`, the trade chart needs a trade to draw, and the
# comparison with a benchmark a backtest that has one.
backtest_methods <- function(bars) {
  list(
    print = print,
    summary = function(bt) print(summary(bt)),
    backtest_stats = backtest_stats,
    benchmark_stats = function(bt) if (is.list(bt$benchmark)) benchmark_stats(bt),
    as.data.frame = function(bt) list(as.data.frame(bt), as.data.frame(bt, what = "bars")),
    equity = plot,
    price = function(bt) plot(bt, type = "price", ohlc = bars),
    trade = function(bt) if (nrow(bt$trades)) plot(bt, type = "price", ohlc = bars, trade = 1),
    monthly = function(bt) plot(bt, type = "monthly"),
    excursions = function(bt) plot(bt, type = "excursions"),
    report = function(bt) {
      path <- tempfile(fileext = ".html")
      on.exit(unlink(path))
      backtest_report(bt, path, ohlc = bars)
    }
  )
}

