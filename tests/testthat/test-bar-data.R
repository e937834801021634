# Bar data as users bring it: the price columns must be found without doubt,
# the times must run forward, and a backtest must refuse bars that cannot
# have happened, instead of reporting a wrong result as a success.

# Six daily bars in the order a Yahoo download has them.
yahoo_bars <- function() {
  data.frame(
    Date = as.Date("2024-01-01") + 0:5,
    Open = c(10, 11, 12, 11, 12, 13),
    High = c(11, 12, 13, 12, 13, 14),
    Low = c(9, 10, 11, 10, 11, 12),
    Close = c(11, 12, 11, 12, 13, 13.5),
    Adj.Close = c(5.5, 6, 5.5, 6, 6.5, 6.75),
    Volume = c(1e6, 2e6, 1e6, 3e6, 2e6, 1e6)
  )
}
yahoo_prices <- function(df = yahoo_bars()) {
  list(open = df$Open, high = df$High, low = df$Low, close = df$Close)
}

test_that("prices are found by name in the layouts users have", {
  df <- yahoo_bars()
  cases <- list(
    read_csv = df,
    fread = stats::setNames(df, c("Date", "Open", "High", "Low", "Close", "Adj Close", "Volume")),
    snake = stats::setNames(df, c("date", "open", "high", "low", "close", "adj_close", "volume")),
    short = stats::setNames(df[c(1:5, 7)], c("Date", "o", "h", "l", "c", "v")),
    prefixed = stats::setNames(df, c("Date", paste0("SPY.", c("Open", "High", "Low", "Close",
                                                              "Adjusted", "Volume")))),
    full_word_wins = stats::setNames(df, c("Date", "Open", "High", "Low", "Close", "c", "Volume")),
    shuffled_columns = df[c(7, 6, 5, 1, 4, 3, 2)]
  )
  for (nm in names(cases)) {
    p <- vostrel:::ohlc_prices(cases[[nm]])
    expect_identical(p[c("open", "high", "low", "close")], yahoo_prices(), info = nm)
    expect_identical(p$index, df$Date, info = nm)
  }
  # An adjusted close is never the close, even as the only candidate by name.
  m <- cbind(Open = 1:2, High = 3:4, Low = 0:1, Adjusted = 2:3, Close = c(2.5, 3.5))
  expect_identical(vostrel:::ohlc_prices(m)$close, c(2.5, 3.5))
  # Without price names, the first four columns of a matrix, as always.
  expect_identical(vostrel:::ohlc_prices(unname(m))$close, c(2, 3))
})

test_that("a Yahoo layout backtests as its price columns do", {
  df <- yahoo_bars()
  ind <- c(0, 1, 1, 0, 1, 0)
  ref <- backtest(df[c("Open", "High", "Low", "Close")], ind)
  expect_equal(backtest(df, ind)$returns, ref$returns)
  expect_equal(backtest(stats::setNames(df, sub("Adj.Close", "Adj Close", names(df))), ind)$equity,
               ref$equity)
})

test_that("columns that cannot be told apart are an error that lists them", {
  df <- yahoo_bars()
  f <- function(ohlc) vostrel:::ohlc_prices(ohlc)
  expect_snapshot({
    # two symbols' closes
    show_error(f(stats::setNames(df[1:6], c("Date", "Open", "High", "Low", "SPY.Close",
                                            "QQQ.Close"))))
    # a date first and names that say nothing
    show_error(f(stats::setNames(df[1:5], c("Date", "a", "b", "d", "e"))))
    # some names found, others missing
    show_error(f(stats::setNames(df[1:5], c("Date", "Open", "Top", "Bottom", "Close"))))
  })
  expect_error(f(df[c("Date", "Volume", "Open", "High")]), class = "vostrel_error_argument")
})

test_that("bar times must increase strictly", {
  df <- yahoo_bars()
  cases <- list(
    shuffled = list(rows = c(1, 3, 2, 4, 5, 6), bad = "row 3 \\(2024-01-02\\) before row 2"),
    newest_first = list(rows = 6:1, bad = "row 2 \\(2024-01-05\\) before row 1"),
    duplicated = list(rows = c(1, 2, 2, 3, 4, 5), bad = "row 3 \\(2024-01-02\\) at the same time as row 2")
  )
  for (nm in names(cases)) {
    bars <- df[cases[[nm]]$rows, ]
    for (f in list(function(b) backtest(b, rep(0, 6)), function(b) simulate_trades(b, trades_from_indicator(c(1, 1, 0, 0, 0, 0))))) {
      err <- expect_error(f(bars), class = "vostrel_error_argument", info = nm)
      expect_match(conditionMessage(err), cases[[nm]]$bad, info = nm)
      expect_match(conditionMessage(err), "strictly increasing time", info = nm)
    }
  }
  df$Date[4] <- NA
  expect_error(backtest(df, rep(0, 6)), "row 4 without a time", class = "vostrel_error_argument")
  skip_if_not_installed("xts")
  x <- xts::xts(as.matrix(yahoo_bars()[2:5]), as.Date("2024-01-01") + c(0, 1, 1, 2, 3, 4))
  expect_error(backtest(x, rep(0, 6)), "row 3 \\(2024-01-02\\) at the same time as row 2",
               class = "vostrel_error_argument")
})

test_that("impossible bars are refused, naming the first one", {
  base <- yahoo_bars()
  cases <- list(
    na_close = list(col = "Close", value = NA, msg = "bar 3 \\(2024-01-03\\) with a close of NA"),
    nan_open = list(col = "Open", value = NaN, msg = "bar 3 \\(2024-01-03\\) with an open of NaN"),
    inf_high = list(col = "High", value = Inf, msg = "with a high of Inf"),
    negative = list(col = "Close", value = -1, msg = "close outside|close of -1"),
    high_below_low = list(col = "High", value = 10.5, msg = "a high below its low"),
    open_outside = list(col = "Open", value = 13.5, msg = "an open outside its low-to-high range"),
    close_outside = list(col = "Close", value = 10.5, msg = "a close outside its low-to-high range")
  )
  for (nm in names(cases)) {
    k <- cases[[nm]]
    df <- base
    df[[k$col]][3] <- k$value
    err <- expect_error(backtest(df, c(0, 1, 1, 1, 0, 0)), class = "vostrel_error_argument",
                        info = nm)
    expect_match(conditionMessage(err), k$msg, info = nm)
    expect_match(conditionMessage(err), "check_bars = FALSE", info = nm)
  }
  # A price of 0 or less cannot compound relative returns; in absolute mode
  # only the range rules hold.
  df <- base
  df[3, c("Open", "High", "Low", "Close")] <- c(0, 0, -1, 0)
  expect_error(backtest(df, rep(0, 6)), "an open of 0, which relative returns cannot compound",
               class = "vostrel_error_argument")
  expect_s3_class(backtest(df, rep(0, 6), relative = FALSE), "vostrel_backtest")
  # Unnamed bars are named by number alone.
  m <- as.matrix(base[2:5])
  m[5, "Low"] <- NA
  expect_error(backtest(m, rep(0, 6)), "bar 5 with a low of NA", class = "vostrel_error_argument")
})

test_that("check_bars = FALSE plays impossible bars by the native rules", {
  df <- yahoo_bars()
  df$High[3] <- NA
  ind <- c(0, 1, 1, 1, 0, 0)
  bt <- backtest(df, ind, check_bars = FALSE)
  sim <- simulate_trades(df, trades_from_indicator(ind))
  expect_identical(bt$trades$ExitPrice, sim$ExitPrice)
  expect_error(backtest(df, ind, check_bars = NA), class = "vostrel_error_argument")
})

test_that("an indicator series must sit on the bars' times", {
  skip_if_not_installed("zoo")
  df <- yahoo_bars()
  ind <- c(0, 1, 1, 0, 1, 0)
  ok <- zoo::zoo(ind, df$Date)
  expect_equal(backtest(df, ok)$returns, backtest(df, ind)$returns)
  shifted <- zoo::zoo(ind, df$Date + 1)
  expect_error(backtest(df, shifted),
               "time 1 is 2024-01-02 where the bars have 2024-01-01",
               class = "vostrel_error_argument")
  # POSIXct bars at midnight UTC and Date indicators are the same times
  x <- zoo::zoo(as.matrix(df[2:5]), as.POSIXct(df$Date, tz = "UTC"))
  expect_equal(as.numeric(backtest(x, ok)$returns), backtest(df, ind)$returns)
})

test_that("the close is read from the bar matrix at positions past the integer range", {
  m <- cbind(Open = 1:3, High = 4:6, Low = 0:2, Close = c(2.5, 5, 1.5), Volume = 9)
  storage.mode(m) <- "double"
  expect_identical(vostrel:::ohlc_close(vostrel:::ohlc_bars(m)), c(2.5, 5, 1.5))
  # (j - 1) * n + 1 for the close of 800 million rows, which 3L * n overflows
  start <- vostrel:::ohlc_column_start(800e6, 4L)
  expect_identical(start, 2400000001)
  expect_type(start, "double")
})

test_that("annualisation follows the calendar or the user's periods_per_year", {
  # Daily bars on every day of the week: a crypto year has 365 of them.
  crypto <- make_bars(60, 5, shape = "data.frame", dates = as.Date("2024-01-01"))
  ind <- rep(c(0, 1, 1, 1, 0, 0), 10)
  bt <- backtest(crypto, ind)
  expect_identical(bt$periods_per_year, 365)
  r <- bt$returns
  expect_equal(backtest_stats(bt)$annual_return, prod(1 + r)^(365 / 60) - 1)
  own <- backtest(crypto, ind, periods_per_year = 252)
  expect_identical(own$periods_per_year, 252)
  expect_equal(backtest_stats(own)$sharpe, mean(r) / stats::sd(r) * sqrt(252))
  # bars without times get per-bar figures unless told
  m <- as.matrix(crypto[c("Open", "High", "Low", "Close")])
  expect_null(backtest(m, ind)$periods_per_year)
  expect_identical(backtest(m, ind, periods_per_year = 12)$periods_per_year, 12)
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  strategy <- function(ohlc, k) rep(c(rep(0, k), rep(1, k)), length.out = nrow(ohlc))
  sw <- sweep_backtest(crypto, strategy, list(k = c(3, 5)), periods_per_year = 12)
  one <- backtest_stats(backtest(crypto, strategy(crypto, 3), periods_per_year = 12))
  expect_equal(sw$sharpe[row.names(sw) == "1"], one$sharpe)
  wf <- walk_forward(crypto, strategy, list(k = c(3, 5)), train = 30, test = 15,
                     periods_per_year = 12)
  expect_identical(wf$backtest$periods_per_year, 12)
})

test_that("bar times held as text are read, as read.csv() and row names leave them", {
  df <- yahoo_bars()
  ind <- c(0, 1, 1, 0, 1, 0)
  ref <- backtest(df, ind)
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  utils::write.csv(df, path, row.names = FALSE)
  csv <- utils::read.csv(path)
  expect_type(csv$Date, "character")
  # The text dates give the bars their times, as the Date column does.
  bt <- backtest(csv, ind)
  expect_identical(bt$index, df$Date)
  expect_identical(bt$periods_per_year, ref$periods_per_year)
  expect_identical(bt$trades$EntryTime, ref$trades$EntryTime)
  csv$Date <- factor(csv$Date)
  expect_identical(backtest(csv, ind)$index, df$Date)
  # Character row names of a matrix or a data frame, as xts::sample_matrix
  # and as.data.frame() of an xts object have them.
  m <- as.matrix(df[2:5])
  rownames(m) <- format(df$Date)
  expect_identical(backtest(m, ind)$index, df$Date)
  rf <- df[2:5]
  row.names(rf) <- format(df$Date)
  expect_identical(backtest(rf, ind)$index, df$Date)
  # Row names that are labels, not dates, give no times.
  expect_null(backtest(as.matrix(df[3:6, 2:5]), ind[1:4])$index)
})

test_that("xts::sample_matrix as a plain matrix has annual figures", {
  skip_if_not_installed("xts")
  env <- new.env()
  utils::data("sample_matrix", package = "xts", envir = env)
  m <- env$sample_matrix
  ind <- rep(c(0, 1, 1, 0), length.out = nrow(m))
  stats <- backtest_stats(backtest(m, ind))
  expect_false(is.na(stats$annual_return))
  x <- xts::as.xts(m)
  expect_equal(stats, backtest_stats(backtest(x, ind)))
})

test_that("date-times keep their offsets and are UTC without one", {
  bars <- data.frame(
    Timestamp = c("2024-01-02 09:30:00", "2024-01-02T09:35:00Z", "2024-01-02T10:40:00+01:00",
                  "2024-01-02 04:45:00.5-05:00", "2024-01-02 09:50"),
    Open = 10, High = 11, Low = 9, Close = 10
  )
  want <- as.POSIXct("2024-01-02 09:30:00", tz = "UTC") + c(0, 5, 10, 15, 20) * 60 + c(0, 0, 0, 0.5, 0)
  expect_identical(vostrel:::ohlc_prices(bars)$index, want)
})

test_that("a time that does not parse is an error that names it", {
  df <- yahoo_bars()
  cases <- list(
    us_dates = list(col = "Date", values = format(df$Date, "%m/%d/%Y"),
                    msg = "column \"Date\" holds \"01/01/2024\" at row 1"),
    no_such_day = list(col = "Date", values = c(format(df$Date[1:2]), "2024-02-30",
                                                format(df$Date[4:6])),
                       msg = "\"2024-02-30\" at row 3"),
    empty = list(col = "time", values = c(format(df$Date[1:5]), ""), msg = "\"\" at row 6"),
    bad_hour = list(col = "datetime", values = paste(format(df$Date), c(rep("09:30", 5), "24:00")),
                    msg = "\"2024-01-06 24:00\" at row 6")
  )
  for (nm in names(cases)) {
    k <- cases[[nm]]
    bars <- df[2:5]
    bars[[k$col]] <- k$values
    err <- expect_error(backtest(bars, rep(0, 6)), class = "vostrel_error_argument", info = nm)
    expect_match(conditionMessage(err), k$msg, fixed = TRUE, info = nm)
    expect_match(conditionMessage(err), "ISO 8601", info = nm)
  }
  m <- as.matrix(df[2:5])
  rownames(m) <- c(format(df$Date[1:3]), "2024/01/04", format(df$Date[5:6]))
  expect_error(backtest(m, rep(0, 6)), "row names holds \"2024/01/04\" at row 4",
               fixed = TRUE, class = "vostrel_error_argument")
})

test_that("every method works on a backtest of bars with an infinite or missing price", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  ohlc <- data.frame(Date = hand_dates, hand_bars())
  cases <- list()
  for (value in c(Inf, -Inf, NA)) {
    for (relative in c(TRUE, FALSE)) {
      bars <- ohlc
      bars$Close[4] <- value
      label <- sprintf("close %s, relative %s", value, relative)
      cases[[label]] <- list(backtest(bars, hand_indicator, check_bars = FALSE, relative = relative),
                             bars)
    }
  }
  problems <- character()
  for (name in names(cases)) {
    bars <- cases[[name]][[2]]
    methods <- backtest_methods(bars)
    problems <- c(problems, method_problems(cases[[name]][[1]], methods, name))
  }
  # A portfolio of which one instrument has the infinite close.
  inf <- cases[[1]][[2]]
  pf <- backtest_portfolio(list(A = inf, B = ohlc), list(A = hand_indicator, B = hand_indicator),
                           check_bars = FALSE)
  pf_methods <- list(
    print = print, summary = function(x) print(summary(x)), backtest_stats = backtest_stats,
    as.data.frame = as.data.frame, equity = plot,
    contribution = function(x) plot(x, type = "contribution"),
    report = function(x) {
      path <- tempfile(fileext = ".html")
      on.exit(unlink(path))
      backtest_report(x, path)
    }
  )
  problems <- c(problems, method_problems(pf, pf_methods, "portfolio"))
  expect_identical(problems, character())
  # The comparison with the benchmark has no figures on infinite returns.
  expect_true(is.na(benchmark_stats(cases[[1]][[1]])$beta))
})
