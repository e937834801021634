# The plots draw, and draw what they should: each plot method returns what
# it drew in the attribute "plot_data", which these tests read.

# A null device for the duration of the calling test.
local_device <- function(env = parent.frame()) {
  grDevices::pdf(NULL)
  dev <- grDevices::dev.cur()
  close <- bquote(if (.(dev) %in% grDevices::dev.list()) grDevices::dev.off(.(dev)))
  do.call(on.exit, list(close, add = TRUE), envir = env)
}

drawn <- function(x) attr(x, "plot_data")

test_that("the equity panel shades the runs under water and overlays the benchmark", {
  local_device()
  r <- c(0.1, -0.05, 0.02, 0.1, -0.01, -0.01, 0.5)
  bt <- fake_backtest(r)
  d <- drawn(plot(bt))
  expect_identical(d$underwater, data.frame(from = c(2L, 5L), to = c(3L, 6L)))
  expect_equal(d$equity, cumprod(1 + r))
  expect_null(d$benchmark)

  bt$benchmark <- list(equity = seq(1, 1.6, length.out = 7), beta = 0.5)
  expect_equal(drawn(plot(bt))$benchmark, seq(1, 1.6, length.out = 7))
  expect_null(drawn(plot(bt, benchmark = FALSE))$benchmark)
  # A benchmark of another length is not drawn against the wrong bars.
  bt$benchmark$equity <- 1:3
  expect_null(drawn(plot(bt))$benchmark)

  expect_identical(plot_underwater(c(0, -1, -1, 0, -2)), data.frame(from = c(2L, 5L), to = c(3L, 5L)))
  expect_identical(nrow(plot_underwater(c(0, 0, NA))), 0L)
})

test_that("the equity can be drawn on a log scale, in relative mode only", {
  local_device()
  bt <- hand_backtest(data.frame(Date = hand_dates, hand_bars()))
  expect_true(drawn(plot(bt, log = TRUE))$log)
  abs_bt <- hand_backtest(relative = FALSE)
  err <- expect_error(plot(abs_bt, log = TRUE), class = "vostrel_error_argument")
  expect_match(conditionMessage(err), "`log` must be FALSE", fixed = TRUE)
  expect_error(plot(bt, log = NA), "`log` must be TRUE or FALSE", class = "vostrel_error_argument")
})

test_that("bars are drawn on their count, with ticks at the first bar of each period", {
  # Three trading days of eight hourly bars: each night is one step wide,
  # and the ticks fall on the first bar of each day.
  day <- as.POSIXct("2024-03-04 09:00", tz = "UTC") + 3600 * (0:7)
  intraday <- c(day, day + 86400, day + 2 * 86400)
  daily <- seq(as.Date("2020-06-01"), by = "day", length.out = 900)
  cases <- list(
    list(index = intraday, at = c(1, 9, 17), labels = c("Mar 04", "Mar 05", "Mar 06")),
    list(index = daily, at = c(1, 215, 580), labels = c("2020", "2021", "2022")),
    # Ten days give ten day ticks, thinned to every second one.
    list(index = as.Date("2024-01-01") + 0:9, at = c(1, 3, 5, 7, 9),
         labels = format(as.Date("2024-01-01") + c(0, 2, 4, 6, 8))),
    list(index = NULL, n = 47, at = c(10, 20, 30, 40), labels = c("10", "20", "30", "40"))
  )
  for (case in cases) {
    n <- case$n %||% length(case$index)
    ax <- plot_bar_axis(case$index, n)
    expect_equal(ax$at, case$at, info = ax$labels[1])
    expect_identical(ax$labels, case$labels)
  }

  local_device()
  bt <- fake_backtest(rep(0.001, 24), index = intraday)
  d <- drawn(plot(bt))
  expect_identical(d$at, 1:24)
  expect_equal(d$axis$at, c(1, 9, 17))
})

test_that("the price chart marks each trade by side, candles or the close by length", {
  local_device()
  ohlc <- data.frame(Date = hand_dates, hand_bars())
  bt <- hand_backtest(ohlc)
  d <- drawn(plot(bt, type = "price", ohlc = ohlc))
  expect_identical(d$style, "candles")
  expect_identical(d$bars, 1:15)
  expect_identical(d$entries$side, c("long", "short", "long"))
  expect_identical(d$entries$bar, bt$trades$Entry)
  expect_equal(d$entries$price, bt$trades$EntryPrice)
  expect_identical(d$exits$bar, bt$trades$Exit)
  expect_equal(d$exits$price, bt$trades$ExitPrice)

  long <- make_bars(600, seed = 3)
  bt <- backtest(long, rep(c(0, 1, 1, 0, -1, -1), 100))
  expect_identical(drawn(plot(bt, type = "price", ohlc = long))$style, "close")
  # Zoomed on one trade, the chart is short enough for candles again.
  d <- drawn(plot(bt, type = "price", ohlc = long, trade = 50))
  expect_identical(d$style, "candles")
  expect_true(all(bt$trades$Entry[50]:bt$trades$Exit[50] %in% d$bars))
})

test_that("a trade's drawn levels are those its exit filled at", {
  # Where a stop, trailing stop or target filled inside the bar, the trade
  # left at that level: the drawn level at the exit bar must be the exit
  # price, rounded to the tick as the simulation rounds it.
  local_device()
  ohlc <- make_bars(400, seed = 11, tick = 0.01)
  ind <- rep(c(0, 1, 1, 1, 1, 1, 1, 0, -1, -1, -1, -1, -1, -1), length.out = 400)
  for (entry in c("close", "next_open")) {
    for (levels in list(list(stop_loss = 0.01, profit_target = 0.012),
                        list(stop_trailing = 0.008))) {
      bt <- do.call(backtest, c(list(ohlc, ind, tick_size = 0.01, entry = entry), levels))
      tr <- bt$trades
      checked <- 0
      for (k in seq_len(nrow(tr))) {
        lv <- drawn(plot(bt, type = "price", ohlc = ohlc, trade = k))$levels
        drawn_level <- switch(as.character(tr$Reason[k]),
                              "2" = , "3" = lv$stop,
                              "6" = , "7" = lv$trail$level[nrow(lv$trail)],
                              "10" = , "11" = lv$target,
                              NULL)
        if (is.null(drawn_level)) next
        checked <- checked + 1
        expect_identical(drawn_level, tr$ExitPrice[k],
                         info = sprintf("%s, trade %d, reason %d", entry, k, tr$Reason[k]))
      }
      expect_gt(checked, 5)
    }
  }
  # The tick is read from the call; halves are rounded away from zero, in
  # decimal prices; a negative price mirrors the distance.
  expect_identical(plot_level(0, c(0.5, -2.5, 2.5), 1), c(1, -3, 3))
  expect_identical(plot_level(0.1, 11.40, 0.01), 12.54)
  expect_identical(plot_level(-0.05, c(6.10, -20), 0.01), c(5.80, -21))
  expect_identical(plot_backtest_tick(bt), 0.01)
})

test_that("the price chart says what it needs", {
  local_device()
  ohlc <- hand_bars()
  bt <- hand_backtest(ohlc)
  cases <- list(
    list(quote(plot(bt, type = "price")), "`ohlc` must be the bars the backtest was run on"),
    list(quote(plot(bt, type = "price", ohlc = ohlc[1:10, ])),
         "`ohlc` must be the bars the backtest was run on (15 bars), not bar data with 10 bars"),
    list(quote(plot(bt, type = "price", ohlc = ohlc, trade = 4)),
         "`trade` must be the number of a trade, from 1 to 3, not 4"),
    list(quote(plot(bt, type = "price", ohlc = ohlc, trade = 1.5)),
         "`trade` must be one whole number of at least 1"),
    list(quote(plot(backtest(ohlc, rep(0, 15)), type = "price", ohlc = ohlc, trade = 1)),
         "`trade` must be NULL for a backtest without trades"),
    list(quote(plot(bt, type = "prices")),
         '`type` must be one of "equity", "price", "monthly", "excursions", not "prices"'),
    list(quote(as.data.frame(bt, what = "bar")),
         '`what` must be one of "trades", "bars", not "bar"'),
    list(quote(plot(backtest_portfolio(list(A = ohlc), list(A = rep(1, 15))), type = "price")),
         '`type` must be one of "equity", "contribution", "cash", not "price"')
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "vostrel_error_argument")
  }
  # A backtest that holds its bars needs no `ohlc`.
  bt$bars <- ohlc
  expect_identical(drawn(plot(bt, type = "price"))$bars, 1:15)
})

test_that("the monthly table compounds the bar returns of each month", {
  local_device()
  dates <- as.Date(c("2023-12-29", "2024-01-02", "2024-01-31", "2024-02-01"))
  r <- c(0.1, 0.1, -0.5, 0.2)
  tab <- drawn(plot(fake_backtest(r, index = dates), type = "monthly"))$table
  expect_identical(dimnames(tab), list(c("2023", "2024"), c(month.abb, "Year")))
  expect_equal(tab["2023", c("Dec", "Year")], c(Dec = 0.1, Year = 0.1))
  expect_equal(tab["2024", c("Jan", "Feb", "Year")],
               c(Jan = 1.1 * 0.5 - 1, Feb = 0.2, Year = 1.1 * 0.5 * 1.2 - 1))
  expect_identical(sum(!is.na(tab)), 5L)
  # In absolute mode the money of each month is summed.
  tab <- drawn(plot(fake_backtest(r, index = dates, relative = FALSE), type = "monthly"))$table
  expect_equal(tab["2024", c("Jan", "Year")], c(Jan = -0.4, Year = -0.2))
  # Intraday times count by the month they fall in.
  hours <- as.POSIXct("2024-01-31 22:00", tz = "UTC") + 3600 * (0:3)
  tab <- drawn(plot(fake_backtest(c(0.01, 0.01, 0.02, 0.02), index = hours), type = "monthly"))$table
  expect_equal(tab["2024", c("Jan", "Feb")], c(Jan = 1.01^2 - 1, Feb = 1.02^2 - 1))

  labels <- drawn(plot(fake_backtest(r, index = dates), type = "monthly"))$labels
  expect_snapshot(print(labels))
  expect_error(plot(fake_backtest(r), type = "monthly"), "needs bars with times",
               class = "vostrel_error_argument")
})

test_that("the excursions plot draws a note when there are no trades", {
  local_device()
  d <- drawn(plot(backtest(hand_bars(), rep(0, 15)), type = "excursions"))
  expect_identical(d$mae, numeric())
  bt <- hand_backtest()
  d <- drawn(plot(bt, type = "excursions"))
  expect_identical(d$won, bt$trades$PnL > 0)
  expect_equal(d$mae, bt$trades$MAE)
})

test_that("plots work on series returned as xts", {
  skip_if_not_installed("xts")
  local_device()
  ohlc <- data.frame(Date = hand_dates, hand_bars())
  bt <- hand_backtest(ohlc)
  bt$equity <- xts::xts(as.numeric(bt$equity), hand_dates)
  bt$drawdown <- xts::xts(as.numeric(bt$drawdown), hand_dates)
  bt$returns <- xts::xts(as.numeric(bt$returns), hand_dates)
  for (type in c("equity", "monthly", "excursions")) expect_invisible(plot(bt, type = type))
  expect_equal(drawn(plot(bt))$equity, as.numeric(bt$equity))
})

test_that("the sweep heat map's title says how the other parameters were folded in", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  local_device()
  bars <- do.call(make_bars, c(list(200, seed = 1), sweep_test_bars_args))
  sw <- sweep_backtest(bars, sweep_test_strategy,
                       list(n = c(5, 10), stop_loss = c(0.01, NA), profit_target = c(0.02, 0.05)))
  d <- drawn(plot(sw, params = c("n", "stop_loss")))
  expect_match(d$main, "best over the other parameters (profit_target)", fixed = TRUE)
  best <- max(sw$sharpe[sw$n == 5 & sw$stop_loss %in% 0.01])
  expect_equal(d$metric[1, 1], best)
  d <- drawn(plot(sw, params = "n"))
  expect_match(d$main, "(stop_loss, profit_target)", fixed = TRUE)
  two <- sweep_backtest(bars, sweep_test_strategy, list(n = c(5, 10), stop_loss = c(0.01, NA)))
  expect_no_match(drawn(plot(two))$main, "best over")
})

test_that("every method works on every kind of backtest, without warnings", {
  local_device()
  ohlc <- data.frame(Date = hand_dates, hand_bars())
  # The first trade is entered at the close of bar 2 and held to bar 6.
  na_close <- ohlc
  na_close$Close[4] <- NA
  zero_entry <- ohlc
  zero_entry[2, c("Open", "High", "Low", "Close")] <- 0
  cases <- list(
    "no trades" = list(backtest(ohlc, rep(0, 15)), ohlc),
    "NA close in a trade" = list(backtest(na_close, hand_indicator, check_bars = FALSE), na_close),
    "zero price at an entry" = list(backtest(zero_entry, hand_indicator, check_bars = FALSE),
                                    zero_entry),
    "absolute" = list(hand_backtest(ohlc, relative = FALSE), ohlc),
    "no benchmark" = list(backtest(ohlc, hand_indicator, benchmark = NULL), ohlc)
  )
  problems <- character()
  for (name in names(cases)) {
    bars <- cases[[name]][[2]]
    methods <- backtest_methods(bars)
    problems <- c(problems, method_problems(cases[[name]][[1]], methods, name))
  }
  expect_identical(problems, character())
})

# The faults of a value axis that plot_value_axis() measured: labels that
# print badly (scientific, runs of zeros), that overlap the axis title or
# each other, or a title that leaves the margin.
axis_faults <- function(ax, what) {
  faults <- character()
  if (any(grepl("e[+-]|\\.0000", ax$labels))) {
    faults <- c(faults, sprintf("%s: labels %s", what, paste(ax$labels, collapse = " ")))
  }
  if (ax$labels_to > ax$title_from) faults <- c(faults, sprintf("%s: labels reach the title", what))
  if (ax$title_to > ax$margin) faults <- c(faults, sprintf("%s: title beyond the margin", what))
  # Half a label's height at least between two labels.
  if (ax$spacing < 1.5 * ax$height) faults <- c(faults, sprintf("%s: labels crowd", what))
  if (length(ax$labels) < 2L) faults <- c(faults, sprintf("%s: fewer than two labels", what))
  faults
}

test_that("value axes print readable labels that fit beside their titles", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  # An account of a million grown to several: labels in millions, never
  # "1e+06" on the log scale, never wider than the margin.
  grDevices::pdf(NULL, width = 10, height = 6)
  on.exit(grDevices::dev.off(), add = TRUE)
  bars <- do.call(make_bars, c(list(300, seed = 1), sweep_test_bars_args))
  r <- c(0, rep(0.01, 299))
  rich <- fake_backtest(r)
  rich$equity <- 1e6 * cumprod(1 + r)
  rich$capital <- 1e6
  universe <- pf_universe(2, 120)
  pf <- backtest_portfolio(universe, pf_indicators(universe), capital = 1e6)
  wf <- walk_forward(bars, sweep_test_strategy, list(n = c(5, 10)), train = 100, test = 50)
  plots <- list(
    linear = drawn(plot(rich, log = FALSE))$yaxis,
    log = drawn(plot(rich, log = TRUE))$yaxis,
    absolute = drawn(plot(backtest(bars, sweep_test_strategy(bars), relative = FALSE,
                                   size_type = "units", size = 5e4)))$yaxis,
    portfolio = drawn(plot(pf))$yaxis,
    contribution = list(bars = drawn(plot(pf, type = "contribution"))$yaxis),
    cash = list(share = drawn(plot(pf, type = "cash"))$yaxis),
    walk_forward = drawn(plot(wf))$yaxis,
    price = drawn(plot(backtest(bars, sweep_test_strategy(bars)), type = "price",
                       ohlc = bars))$yaxis
  )
  expect_true(all(vapply(plots, function(p) length(p) > 0 && all(lengths(p) > 0), TRUE)))
  faults <- unlist(lapply(names(plots), function(p) {
    unlist(lapply(names(plots[[p]]), function(a) axis_faults(plots[[p]][[a]], paste(p, a))))
  }))
  expect_identical(faults, character())
  expect_true(all(grepl("M$", plots$log$equity$labels)))
  # The metric's axis covers every bar of the windows.
  metric <- drawn(plot(wf))$metric
  expect_gte(max(plots$walk_forward$metric$at), max(metric, na.rm = TRUE))
  expect_lte(min(plots$walk_forward$metric$at), min(metric, na.rm = TRUE))
  expect_identical(format_axis(c(5e5, 1e6, 1.5e6)), c("0.5M", "1.0M", "1.5M"))
  expect_identical(format_axis(c(-20, 0, 2500)), c("-20", "0", "2,500"))
  expect_identical(format_axis(c(0.5, 1, 1.5)), c("0.5", "1.0", "1.5"))
})

test_that("a log scale is chosen when the range calls for it", {
  local_device()
  r <- c(0, rep(0.001, 99))
  bt <- fake_backtest(r)
  # A benchmark that grew 16 times would flatten the strategy on a linear
  # axis.
  bt$benchmark <- list(equity = 16^((0:99) / 99))
  expect_true(drawn(plot(bt))$log)
  expect_false(drawn(plot(bt, log = FALSE))$log)
  bt$benchmark$equity <- seq(1, 1.5, length.out = 100)
  expect_false(drawn(plot(bt))$log)
  # In absolute mode the profit can be 0 or less: never a log scale.
  expect_false(drawn(plot(fake_backtest(rep(0.5, 100), relative = FALSE)))$log)
})

test_that("the contribution chart's axis covers every bar", {
  local_device()
  universe <- pf_universe(3, 120)
  pf <- backtest_portfolio(universe, pf_indicators(universe), capital = 1e6)
  pf$instruments$contribution <- c(0.95, -0.12, 0.3)
  d <- drawn(plot(pf, type = "contribution"))
  expect_equal(d$values, c(95, -12, 30))
  expect_gte(max(d$yaxis$at), 95)
  expect_lte(min(d$yaxis$at), -12)
})

test_that("the heat map labels every value and the line plot's title fits", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  bars <- do.call(make_bars, c(list(200, seed = 1), sweep_test_bars_args))
  stops <- c(seq(0.005, 0.06, by = 0.005), NA)
  sw <- sweep_backtest(bars, sweep_test_strategy,
                       list(n = c(5, 10, 20), stop_loss = stops, profit_target = c(0.02, NA)))
  # 900 by 500 px at 96 dpi.
  grDevices::pdf(NULL, width = 900 / 96, height = 500 / 96)
  on.exit(grDevices::dev.off(), add = TRUE)
  d <- drawn(plot(sw, params = c("n", "stop_loss")))
  y <- d$labels$y
  expect_identical(y$labels, c(as.character(stops[-13]), "NA"))
  expect_true(all(y$size <= y$spacing))
  expect_lte(y$width + 0.5 * y$line, y$margin)
  expect_true(all(d$labels$x$size <= d$labels$x$spacing))
  for (params in list("stop_loss", c("n", "stop_loss"))) {
    t <- drawn(plot(sw, params = params))$title
    expect_lte(t$width, t$device)
  }
})

test_that("summaries and tables print counts whole, per cent without -0.0, hours with days", {
  local_device()
  universe <- pf_universe(2, 60)
  pf <- backtest_portfolio(universe, pf_indicators(universe))
  out <- utils::capture.output(print(summary(pf)))
  expect_match(grep("^ trades ", out, value = TRUE), "^ trades +[0-9]+ *$")
  expect_match(grep("^ win_rate ", out, value = TRUE), "%")
  expect_match(grep("^ avg_bars ", out, value = TRUE), "^ avg_bars +[0-9]+(\\.[0-9])? *$")
  # A month that lost less than 0.05 %.
  dates <- as.Date(c("2024-01-02", "2024-01-03", "2024-02-01"))
  labels <- drawn(plot(fake_backtest(c(0, -0.0001, 0.01), index = dates), type = "monthly"))$labels
  expect_identical(unname(labels[1, c("Jan", "Feb")]), c("0.0", "1.0"))
  expect_identical(format_pct(c(-1e-7, 0.2535, NA)), c("0.00%", "25.35%", "NA"))
  # Two days of 5-minute bars: the ticks fall on hours and say which day.
  day <- as.POSIXct("2024-03-04 09:30", tz = "UTC") + 300 * (0:77)
  ax <- plot_bar_axis(c(day, day + 86400), 156)
  expect_true(all(grepl("^Mar 0[45] [0-9]{2}:[0-9]{2}$", ax$labels)))
})
