# Every user-facing function rejects each wrong kind of argument in R, before
# anything reaches the native code, with an error of class
# "vostrel_error_argument" whose message names the argument. One table:
# a valid call per function, and for each argument the wrong values to put
# in its place. A new exported function without a row fails the first test.
# The messages themselves are kept in a snapshot (_snaps/arguments.md), one
# line per case, so that a change of wording shows up in review.

# Wrong kinds, by what the argument should be.
arg_kinds <- list(
  series = list(
    character = c("1", "2"), list = list(1, 2), null = NULL, fun = function(x) x,
    env = new.env(), factor = factor(c("a", "b")), complex = c(1i, 2i),
    two_columns = matrix(1, 5, 2), data_frame_2 = data.frame(a = 1:3, b = 1:3)
  ),
  number = list(
    character = "1", two = c(1, 2), null = NULL, empty = numeric(), list = list(1),
    fun = function(x) x, factor = factor(1), true = TRUE
  ),
  flag = list(na = NA, character = "TRUE", two = c(TRUE, FALSE), number = 1, null = NULL),
  whole = list(fraction = 1.5, na = NA, character = "1", two = c(1, 2), inf = Inf,
               null = NULL, huge = 1e10),
  ohlc = list(
    vector = 1:10, null = NULL, list = list(1, 2, 3, 4), character = matrix("1", 5, 4),
    three_columns = matrix(1, 5, 3), data_frame_3 = data.frame(a = 1, b = 1, c = 1),
    text_column = data.frame(Open = "1", High = 1, Low = 1, Close = 1)
  )
)

arg_table <- function() {
  ohlc <- make_bars(60, seed = 11, tick = 0.01)
  n <- nrow(ohlc)
  close <- ohlc[, "Close"]
  ind <- rep(c(0, 1, 1, 1, 0, -1, -1, 0, 0, 1), length.out = n)
  trades <- trades_from_indicator(ind)
  m <- nrow(trades)
  simulated <- simulate_trades(ohlc, trades)
  bt <- backtest(ohlc, ind)
  strategy <- function(ohlc, k) rep(c(rep(0, k), rep(1, k)), length.out = nrow(ohlc))
  grid <- list(k = c(3, 5))
  not_trades <- list(
    null = NULL, number = 1, no_exit = data.frame(Entry = 1, Position = 1),
    uneven = list(Entry = 1:2, Exit = 3, Position = c(1, 1)),
    character_column = data.frame(Entry = "1", Exit = 3, Position = 1),
    entry_out_of_range = data.frame(Entry = n + 1, Exit = n, Position = 1),
    na_entry = data.frame(Entry = NA, Exit = 3, Position = 1),
    na_position = data.frame(Entry = 1, Exit = 3, Position = NA),
    fractional_position = data.frame(Entry = 1, Exit = 3, Position = 0.5)
  )
  with_prices <- function(t) {
    if (is.data.frame(t) && nrow(t)) t$ExitPrice <- 100
    t
  }
  per_trade <- list(character = "0.1", list = list(0.1), wrong_length = rep(0.1, m + 1),
                    null = NULL, fun = function(x) x)
  gamma <- c(arg_kinds$number, list(negative = -0.1, above_one = 1.5, na = NA_real_))
  # Costs and sizes: finite amounts of at least 0.
  money <- list(negative = -0.001, na = NA_real_, nan = NaN, inf = Inf)
  no_bars <- ohlc[0, ]
  # Paths that cannot be written: a folder, and a file in a folder that is not there.
  paths <- function(ext) list(folder = tempdir(), missing_folder = file.path(tempfile(), ext))

  list(
    locf = list(
      call = list(x = c(1, NA, 3)),
      bad = list(x = arg_kinds$series, missing = arg_kinds$number)
    ),
    leading_nas = list(call = list(x = c(NA, 1)), bad = list(x = arg_kinds$series)),
    laguerre_filter = list(
      call = list(x = close), bad = list(x = arg_kinds$series, gamma = gamma)
    ),
    laguerre_rsi = list(
      call = list(x = close), bad = list(x = arg_kinds$series, gamma = gamma)
    ),
    zigzag = list(
      call = list(prices = close, threshold = 0.02),
      bad = list(
        prices = arg_kinds$series,
        threshold = c(arg_kinds$number[-8],
                      list(negative = -0.1, wrong_length = rep(0.1, n - 1))),
        relative = arg_kinds$flag
      )
    ),
    trendline_indicator = list(
      call = list(prices = close, distance = 1),
      bad = list(
        prices = arg_kinds$series,
        distance = c(arg_kinds$number[-8],
                     list(negative = -1, wrong_length = rep(1, n + 1)))
      )
    ),
    build_indicator = list(
      call = list(enter_long = close > 100, exit_long = close < 99),
      bad = list(
        enter_long = arg_kinds$series,
        exit_long = c(arg_kinds$series, list(wrong_length = c(TRUE, FALSE))),
        enter_short = list(character = "TRUE", null = NULL, list = list(TRUE)),
        exit_short = list(character = "TRUE", null = NULL, list = list(TRUE)),
        na_as = arg_kinds$flag
      )
    ),
    cap_duration = list(
      call = list(indicator = ind, max_long = 3),
      bad = list(
        indicator = arg_kinds$series,
        min_long = arg_kinds$whole, max_long = arg_kinds$whole,
        min_short = arg_kinds$whole, max_short = arg_kinds$whole,
        discard_overridden = arg_kinds$flag
      )
    ),
    trades_from_indicator = list(
      call = list(indicator = ind), bad = list(indicator = arg_kinds$series)
    ),
    simulate_trade = list(
      call = list(ohlc = ohlc, entry = 2, exit = 10, position = 1, stop_loss = 0.02),
      bad = list(
        ohlc = arg_kinds$ohlc,
        entry = list(zero = 0, beyond = n + 1, fraction = 1.5, na = NA, character = "2",
                     two = c(2, 3), null = NULL),
        exit = list(zero = 0, beyond = n + 1, na = NA_real_, character = "10"),
        position = arg_kinds$whole,
        stop_loss = arg_kinds$number, stop_trailing = arg_kinds$number,
        profit_target = arg_kinds$number, max_duration = arg_kinds$whole,
        tick_size = c(arg_kinds$number, list(negative = -0.01, na = NA))
      )
    ),
    simulate_trades = list(
      call = list(ohlc = ohlc, trades = trades, stop_loss = 0.02),
      bad = list(
        ohlc = arg_kinds$ohlc,
        trades = not_trades,
        stop_loss = per_trade, stop_trailing = per_trade, profit_target = per_trade,
        max_duration = c(per_trade, list(na = NA, fraction = 1.5)),
        tick_size = c(arg_kinds$number, list(negative = -0.01, na = NA))
      )
    ),
    trade_returns = list(
      call = list(prices = close, trades = simulated),
      bad = list(
        prices = arg_kinds$series,
        trades = c(lapply(not_trades, with_prices),
                   list(no_exit_price = trades,
                        exit_on_first_bar = data.frame(Entry = 1, Exit = 1, Position = 1,
                                                       ExitPrice = 100))),
        relative = arg_kinds$flag
      )
    ),
    exit_reason_label = list(
      call = list(code = 0:13),
      bad = list(code = list(character = "1", list = list(1), fun = function(x) x,
                             matrix = matrix(1:4, 2), factor = factor(1)))
    ),
    backtest = list(
      call = list(ohlc = ohlc, indicator = ind),
      bad = list(
        ohlc = c(arg_kinds$ohlc,
                 list(text_columns = data.frame(a = letters[1:15], b = 1, c = 2, d = 3),
                      short_vector = 1:15, no_bars = no_bars)),
        indicator = c(arg_kinds$series, list(wrong_length = ind[-1],
                                            na = replace(ind, 3, NA),
                                            inf = replace(ind, 4, Inf))),
        stop_loss = c(per_trade[-3], list(two = c(0.01, 0.02), negative = -0.05)),
        stop_trailing = c(per_trade[-3], list(percent_text = "5%")),
        profit_target = c(per_trade[-3], list(empty = numeric())),
        max_duration = c(per_trade[-3], list(fraction = 1.5, half = 2.5, na = NA)),
        tick_size = c(arg_kinds$number, list(negative = -0.01, too_fine = 1e-320)),
        min_long = arg_kinds$whole, max_long = c(arg_kinds$whole, list(negative = -2)),
        min_short = arg_kinds$whole, max_short = arg_kinds$whole,
        discard_overridden = arg_kinds$flag, relative = arg_kinds$flag,
        entry = list(unknown = "open", number = 1, na = NA_character_,
                     two = c("close", "close")),
        commission = c(arg_kinds$number, money),
        commission_fixed = c(arg_kinds$number, money),
        slippage = c(arg_kinds$number, money, list(one = 1, above_one = 1.5)),
        capital = c(arg_kinds$number, money, list(zero = 0)),
        size = c(arg_kinds$number, money),
        size_type = list(unknown = "percent", number = 1, null = NULL),
        whole_units = arg_kinds$flag, check_bars = arg_kinds$flag,
        periods_per_year = list(zero = 0, negative = -252, character = "252",
                                two = c(252, 365), inf = Inf)
      )
    ),
    backtest_stats = list(
      call = list(x = bt),
      bad = list(x = list(number = 1, null = NULL, list = list(a = 1), frame = data.frame(a = 1)),
                 risk_free = list(character = "0.02", na = NA_real_, wrong_length = c(0, 0),
                                  list = list(0)))
    ),
    benchmark_stats = list(
      call = list(x = bt),
      bad = list(x = list(number = 1, null = NULL,
                          no_benchmark = backtest(ohlc, ind, benchmark = NULL)),
                 risk_free = list(character = "0.02", wrong_length = c(0, 0)))
    ),
    write_trades = list(
      call = list(x = bt, file = tempfile(fileext = ".csv")),
      bad = list(x = list(number = 1, null = NULL, frame = data.frame(a = 1)),
                 file = c(list(number = 1, na = NA_character_, empty = "", two = c("a", "b")),
                          paths("trades.csv")))
    ),
    backtest_report = list(
      call = list(x = bt, file = tempfile(fileext = ".html")),
      bad = list(x = list(number = 1, null = NULL, frame = data.frame(a = 1)),
                 file = c(list(number = 1, na = NA_character_, two = c("a", "b")),
                          paths("report.html")))
    ),
    backtest_portfolio = list(
      call = list(bars = list(A = ohlc, B = ohlc), indicators = list(A = ind, B = ind)),
      bad = list(
        bars = list(null = NULL, number = 1, unnamed = list(ohlc, ohlc),
                    duplicated = list(A = ohlc, A = ohlc), no_bars = list(A = no_bars, B = ohlc)),
        indicators = list(null = NULL, number = 1, missing_one = list(A = ind),
                          wrong_length = list(A = ind, B = ind[-1])),
        stop_loss = list(negative = -0.05, character = "0.1",
                         unknown_symbol = c(A = 0.01, C = 0.02)),
        cash_sharing = arg_kinds$flag,
        cash_limit = list(unknown = "lend", number = 1),
        capital = c(money, list(zero = 0)),
        size_type = list(na = NA, fun = function(x) x, unknown = "percent",
                         unknown_for_one = c(A = "equity", B = "percent")),
        symbol = list(number = 1, na = NA_character_, two = c("a", "b"))
      )
    ),
    vostrel_threads = list(
      call = list(threads = NULL),
      bad = list(threads = list(zero = 0, fraction = 1.5, character = "1", two = c(1, 2),
                                too_many = 1e6, inf = Inf))
    ),
    sweep_backtest = list(
      call = list(ohlc = ohlc, strategy = strategy, grid = grid),
      bad = list(
        ohlc = c(arg_kinds$ohlc, list(no_bars = no_bars)),
        strategy = list(number = 1, character = "strategy", null = NULL,
                        no_bars = function() 1),
        grid = list(null = NULL, number = 1, empty = data.frame(k = numeric()),
                    unnamed = list(1, 2), unknown_column = list(j = 1)),
        metric = list(unknown = "nonsense", number = 1, two = c("sharpe", "win_rate"),
                      wrong_length = function(s) 1:3),
        constraints = list(character = "trades", unknown = list(omega = c(min = 1)),
                           unnamed_bound = list(trades = 5), not_logical = function(s) s$trades),
        chunk_size = list(zero = 0, fraction = 1.5, character = "1"),
        timeout = list(zero = 0, na = NA, character = "1", two = c(1, 2)),
        checkpoint = list(number = 1, empty = "", two = c("a", "b"))
      )
    ),
    vostrel_slurm_template = list(call = list(), bad = list()),
    walk_forward = list(
      call = list(ohlc = ohlc, strategy = strategy, grid = grid, train = 30, test = 15),
      bad = list(
        ohlc = arg_kinds$ohlc,
        strategy = list(number = 1, null = NULL),
        grid = list(null = NULL, empty = data.frame(k = numeric())),
        train = c(arg_kinds$whole, list(one = 1, all_bars = n)),
        test = c(arg_kinds$whole, list(zero = 0, too_long = n)),
        metric = list(unknown = "nonsense", number = 1),
        constraints = list(character = "trades"),
        anchored = list(na = NA, number = 1),
        chunk_size = list(zero = 0, character = "1")
      )
    ),
    trade_bootstrap = list(
      call = list(bt = bt, n = 20),
      bad = list(
        bt = list(null = NULL, number = 1, list = list(trades = bt$trades)),
        n = c(arg_kinds$whole, list(zero = 0)),
        block = list(zero = 0, fraction = 1.5, character = "1", more_than_trades = 1e6),
        seed = list(character = "1", fraction = 1.5, two = c(1, 2))
      )
    ),
    read_bars = list(
      call = list(file = system.file("extdata", "aapl-split.csv", package = "vostrel")),
      bad = list(
        file = list(number = 1, na = NA_character_, missing = "no/such/bars.csv",
                    two = c("a", "b"), folder = "."),
        time = list(unknown = "Nope", zero = 0, three = 1:3, flag = TRUE),
        tz = list(unknown = "Mars/Olympus", number = 1, na = NA_character_),
        adjust = arg_kinds$flag,
        sep = list(two = ";;", number = 1)
      )
    )
  )
}

# The sweeps need the future framework, which is only suggested; without it
# their rows are left out (and so are they from the list of exports to cover).
arg_sweeps_usable <- function() {
  all(vapply(c("future", "future.apply", "progressr"), requireNamespace, TRUE, quietly = TRUE))
}
arg_sweep_functions <- c("sweep_backtest", "walk_forward")

arg_usable_table <- function() {
  table <- arg_table()
  if (!arg_sweeps_usable()) table <- table[setdiff(names(table), arg_sweep_functions)]
  # read_bars() returns xts objects: without xts it has nothing to check.
  if (!requireNamespace("xts", quietly = TRUE)) table$read_bars <- NULL
  table
}

# Calls `fun` with the valid arguments, `arg` replaced by `value` (NULL
# included, which `[<-` on a list would drop).
arg_call <- function(fun, args, arg, value) {
  args[arg] <- list(value)
  do.call(getExportedValue("vostrel", fun), args)
}

test_that("the table has a row for every exported function", {
  table <- arg_usable_table()
  exported <- getNamespaceExports("vostrel")
  if (!arg_sweeps_usable()) exported <- setdiff(exported, arg_sweep_functions)
  if (!requireNamespace("xts", quietly = TRUE)) exported <- setdiff(exported, "read_bars")
  expect_setequal(names(table), exported)
  for (fun in names(table)) {
    formal_names <- names(formals(getExportedValue("vostrel", fun)))
    expect_true(all(names(table[[fun]]$bad) %in% formal_names), label = fun)
  }
})

test_that("the valid call of each row succeeds", {
  table <- arg_usable_table()
  for (fun in names(table)) {
    expect_no_error(do.call(getExportedValue("vostrel", fun), table[[fun]]$call),
                    message = fun)
  }
})

test_that("every function rejects each wrong kind of argument, naming it", {
  table <- arg_usable_table()
  for (fun in names(table)) {
    row <- table[[fun]]
    for (arg in names(row$bad)) {
      for (kind in names(row$bad[[arg]])) {
        what <- sprintf("%s(%s = <%s>)", fun, arg, kind)
        err <- tryCatch(
          suppressWarnings(arg_call(fun, row$call, arg, row$bad[[arg]][[kind]])),
          error = function(e) e
        )
        if (!inherits(err, "vostrel_error_argument")) {
          fail(sprintf("%s gave %s", what, if (inherits(err, "error")) {
            paste0("an error of class ", class(err)[1], ": ", conditionMessage(err))
          } else {
            "no error"
          }))
          next
        }
        # The message names the argument (or a column of it: `trades$Entry`).
        expect_true(grepl(paste0("`", arg), conditionMessage(err), fixed = TRUE),
                    label = paste(what, "names the argument:", conditionMessage(err)))
        # The argument field is the argument, or a column of it.
        expect_true(identical(err$argument, arg) || startsWith(err$argument, paste0(arg, "$")),
                    label = paste(what, "argument field:", err$argument))
      }
    }
  }
})

test_that("the message of every case reads as it did", {
  skip_if_not(arg_sweeps_usable(), "the sweep rows need the future framework")
  skip_if_not_installed("xts")
  table <- arg_table()
  lines <- character()
  for (fun in names(table)) {
    row <- table[[fun]]
    for (arg in names(row$bad)) {
      for (kind in names(row$bad[[arg]])) {
        err <- tryCatch(
          suppressWarnings(arg_call(fun, row$call, arg, row$bad[[arg]][[kind]])),
          error = function(e) e
        )
        msg <- if (inherits(err, "error")) conditionMessage(err) else "(no error)"
        lines <- c(lines, sprintf("%s(%s = <%s>): %s", fun, arg, kind,
                                  gsub("\n", " ", msg)))
      }
    }
  }
  # The number of cores is the machine's, the temporary paths the session's.
  lines <- gsub("the [0-9]+ available cores", "the <n> available cores", lines)
  lines <- gsub(tempdir(), "<tempdir>", lines, fixed = TRUE)
  lines <- gsub("<tempdir>/file[0-9a-f]+", "<tempdir>/<file>", lines)
  expect_snapshot(writeLines(lines))
})

# Wrong values of every kind for every argument of every exported function,
# beyond those the table lists: whatever a function makes of a value, an
# error it raises is the package's own and names an argument (not always
# the one changed: prices of the wrong length are reported against the
# trades that do not fit them). Base R's errors, such as "missing value
# where TRUE/FALSE needed" or a native "has no bars", would be neither.
arg_any_values <- list(
  na = NA, na_character = NA_character_, null = NULL, fun = function(x) x, env = new.env(),
  text = "x", negative = -1, two = c(1, 2), empty = numeric(), list = list(), inf = Inf,
  nan = NaN, frame = data.frame(a = 1), matrix = matrix(1, 2, 2), true = TRUE, zero = 0,
  huge = 1e10, factor = factor("a"), complex = 1i, folder = tempdir(),
  missing_folder = file.path(tempfile(), "out")
)

# The calls of `table` with each argument in turn set to each of `values`,
# run in the folder `dir` (a file name given as text is written there); the
# cases whose error is not the package's or names no argument of the
# function, each as a line.
arg_faults <- function(table, values, dir) {
  old <- setwd(dir)
  on.exit(setwd(old))
  faults <- character()
  for (fun in names(table)) {
    formal_names <- setdiff(names(formals(getExportedValue("vostrel", fun))), "...")
    for (arg in formal_names) {
      for (kind in names(values)) {
        err <- tryCatch({
          suppressWarnings(arg_call(fun, table[[fun]]$call, arg, values[[kind]]))
          NULL
        }, error = function(e) e)
        if (is.null(err)) next
        named <- any(vapply(paste0("`", formal_names), grepl, TRUE, conditionMessage(err),
                            fixed = TRUE))
        if (!inherits(err, "vostrel_error") || !named) {
          faults <- c(faults, sprintf("%s(%s = <%s>): <%s> %s", fun, arg, kind, class(err)[1L],
                                      conditionMessage(err)))
        }
      }
    }
  }
  faults
}

test_that("every error of an exported function is the package's own and names an argument", {
  dir <- tempfile("arguments")
  dir.create(dir)
  expect_identical(arg_faults(arg_usable_table(), arg_any_values, dir), character())
})

test_that("bars without a row are an error about the bars, before the native code", {
  none <- make_bars(10, seed = 1)[0, ]
  expect_error(backtest(none, numeric()), "`ohlc` must be bar data with at least one bar",
               class = "vostrel_error_argument")
  expect_error(backtest_portfolio(list(A = none), list(A = numeric())),
               "Instrument `A`: `bars` must be bar data with at least one bar",
               class = "vostrel_error_argument")
})

# backtest() checks its settings in one native pass when each is of the plain
# kind its check passes, and runs the checks themselves otherwise. The pass
# must take nothing the checks refuse and give, bit for bit, what they give
# for what it takes: each setting in turn set to values at and just outside
# the edges of that kind (NA, NaN, infinite, integer against double, a
# bound, a length of 0 or 2, attributes, a class, text for a number).
test_that("the one-pass check of backtest()'s settings agrees with the checks", {
  ns <- asNamespace("vostrel")
  defaults <- ns$backtest_level_defaults()
  defaults <- defaults[intersect(names(formals(backtest)), names(defaults))]
  checks <- c(ns$backtest_setting_checks, ns$execution_setting_checks)
  values <- list(
    NA, NA_real_, NA_integer_, NaN, Inf, -Inf, 0, -0, 0L, 1, 1L, 0.5, 1 - 1e-16, 2.5, -1, -1L,
    1e-320, 2147483647, 2147483648, -2147483648, c(1, 2), numeric(0), "1", TRUE, FALSE,
    NULL, c(a = 1), c(a = TRUE), structure(1, class = "x"), factor("a"), list(1),
    as.Date("2020-01-02"), matrix(1), "close", "next_open", c("close", "next_open"), "limit", "units",
    c("none", "adjust"), c(none = "none"), NA_character_, c("09:30", "16:00"), "UTC",
    c(TRUE, FALSE), rep(0.01, 3)
  )
  taken <- 0L
  for (arg in names(defaults)) {
    for (value in values) {
      settings <- defaults
      settings[arg] <- list(value)
      full <- tryCatch(ns$check_settings(settings, checks, call = NULL), error = identity)
      fast <- ns$backtest_settings_fast(settings)
      label <- sprintf("%s = %s", arg, paste(deparse(value), collapse = ""))
      if (inherits(full, "error")) {
        expect_null(fast, label = label)
      } else if (!is.null(fast)) {
        taken <- taken + 1L
        expect_true(identical(fast, full, num.eq = FALSE), label = label)
      }
    }
  }
  # The usual values do take the one pass.
  expect_gt(taken, 150L)
  expect_false(is.null(ns$backtest_settings_fast(defaults)))
})
