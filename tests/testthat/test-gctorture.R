# One small call of every entry point with the garbage collector running at
# every allocation. An R object the native code forgot to protect (a coerced
# copy of an argument, a result vector, a list element, the error condition)
# is then collected while still in use, and the result differs from the same
# call made without torture, or the process crashes. Arguments are given in
# types that need coercing, because coercion is where unprotected copies are
# made, and each entry point also gets one call that fails, for the error
# path.

gct_bars <- function() {
  ohlc <- cbind(
    Open = c(100, 101, 103, 102, 99, 98, 100, 104, 105, 103),
    High = c(101, 104, 104, 103, 100, 100, 104, 106, 106, 104),
    Low = c(99, 100, 101, 98, 97, 97, 99, 103, 102, 100),
    Close = c(100.5, 103, 102, 99, 98, 99.5, 103.5, 105, 103, 101)
  )
  storage.mode(ohlc) <- "double"
  ohlc
}

gct_calls <- function() {
  ohlc <- gct_bars()
  close <- ohlc[, 4L]
  ind <- c(0L, 1L, 1L, 1L, -1L, -1L, 0L, 1L, 1L, 0L)
  entries <- c(2, 5, 8)
  exits <- c(5, 7, 10)
  list(
    vostrel_locfInterface = list(c(1L, NA, 3L, NA, NA, 6L), NA),
    vostrel_leadingNAs = list(c(NA, NA, TRUE, FALSE)),
    vostrel_laguerreFilterInterface = list(as.integer(close), 0.5),
    vostrel_laguerreRSIInterface = list(as.integer(close), 0.5),
    vostrel_zigZagInterface = list(as.integer(close), rep(0.02, 10), TRUE),
    vostrel_indicatorFromTrendlineInterface = list(as.integer(close), rep(2L, 10)),
    vostrel_constructIndicatorInterface = list(
      c(0, 1, 0, 0, 0, 0, 0, 1, 0, 0), c(0, 0, 0, 1, 0, 0, 0, 0, 0, 1),
      c(0, 0, 0, 0, 1, 0, 0, 0, 0, 0), c(0, 0, 0, 0, 0, 0, 1, 0, 0, 0)
    ),
    vostrel_tradesFromIndicatorInterface = list(ind),
    vostrel_processTradeInterface = list(
      ohlc[, 1L], as.integer(ohlc[, 2L]), ohlc[, 3L], ohlc[, 4L], 2, 9, 1, 0.02, NA, 0.05, 5,
      0.01
    ),
    vostrel_processTradesInterface = list(
      ohlc, entries, exits, c(1, -1, 1), c(0.02, NA, 0.02), c(NA, 0.03, NA),
      c(0.05, 0.05, NA), c(0, 3, 0), 0.01
    ),
    vostrel_capTradeDurationInterface = list(ind, 0L, 2L, 1L, 2L, TRUE),
    vostrel_calculateReturnsInterface = list(
      as.integer(close), entries, exits, c(1L, -1L, 1L), c(103, 99, 101), FALSE
    )
  )
}

# The same entry points, each with one argument that makes it fail after
# it has converted and allocated something.
gct_failing_calls <- function() {
  calls <- gct_calls()
  calls$vostrel_locfInterface[[2]] <- c(1, 2)
  calls$vostrel_leadingNAs[[1]] <- "a"
  calls$vostrel_laguerreFilterInterface[2] <- list(NULL)
  calls$vostrel_laguerreRSIInterface[[1]] <- list(1, 2)
  calls$vostrel_zigZagInterface[[2]] <- c(0.02, 0.02)
  calls$vostrel_indicatorFromTrendlineInterface[[2]] <- 1
  calls$vostrel_constructIndicatorInterface[[4]] <- TRUE
  calls$vostrel_tradesFromIndicatorInterface[[1]] <- new.env()
  calls$vostrel_processTradeInterface[[6]] <- 11
  calls$vostrel_processTradesInterface[[3]] <- c(5, 7, 11)
  calls$vostrel_capTradeDurationInterface[[6]] <- logical()
  calls$vostrel_calculateReturnsInterface[[3]] <- c(5, 7, 1)
  calls
}

gct_call <- function(entry, args) {
  do.call(.Call, c(list(entry), args, list(PACKAGE = "vostrel")))
}

# The call under torture. The call is built and the error handler set up
# before the torture starts, so that the collector runs at the allocations of
# the native code and not at those of this harness. The JIT compiler is off
# meanwhile: it would compile R functions met for the second time, which
# under torture takes seconds and tests nothing of ours. `step` > 1 collects
# at every step-th allocation only (used where R code of its own, R's
# as.data.frame, makes thousands of allocations inside the call).
gct_tortured <- function(entry, args, step = 1L) {
  call <- as.call(c(list(quote(.Call), entry), args, list(PACKAGE = "vostrel")))
  old <- compiler::enableJIT(0L)
  on.exit(compiler::enableJIT(old), add = TRUE)
  on.exit(gctorture(FALSE), add = TRUE)
  tryCatch(
    {
      gctorture2(step)
      value <- eval(call, baseenv())
      gctorture(FALSE)
      value
    },
    error = function(e) {
      gctorture(FALSE)
      e
    }
  )
}

test_that("every entry point gives the same result under gctorture", {
  skip_on_cran()
  calls <- gct_calls()
  expect_length(calls, 12L)
  # The batch result is built by R's as.data.frame, thousands of
  # allocations that would take several seconds at step 1; the conversions
  # and checks before it get step 1 in the failing call below.
  step <- c(vostrel_processTradesInterface = 5L)
  for (entry in names(calls)) {
    expected <- gct_call(entry, calls[[entry]])
    got <- gct_tortured(entry, calls[[entry]], if (entry %in% names(step)) step[[entry]] else 1L)
    expect_identical(got, expected, label = entry)
  }
})

test_that("every entry point fails cleanly under gctorture", {
  skip_on_cran()
  calls <- gct_failing_calls()
  for (entry in names(calls)) {
    expected <- tryCatch(gct_call(entry, calls[[entry]]), error = function(e) e)
    expect_s3_class(expected, "error")
    got <- gct_tortured(entry, calls[[entry]])
    expect_identical(conditionMessage(got), conditionMessage(expected), label = entry)
    expect_identical(class(got), class(expected), label = entry)
  }
})

test_that("backtest()'s native run and its deferred series survive gctorture", {
  skip_on_cran()
  ns <- asNamespace("vostrel")
  ohlc <- gct_bars()
  execution <- c(ns$ledger_settings(ns$backtest_settings(ns$backtest_level_defaults(), NULL)),
                 list(buy_and_hold = TRUE, check_bars = TRUE))
  execution$tick_size <- 0.01
  args <- list(ohlc, c(0, 1, 1, 1, -1, -1, 0, 1, 0.5, 0),
               list(min_short = 0L, min_long = 2L, max_short = 1L, max_long = 2L,
                    discard_overridden = TRUE),
               list(stop_loss = 0.02, stop_trailing = NA, profit_target = rep(0.05, 10),
                    max_duration = 0L),
               execution, ns$ledger_table_columns, ns$exit_label_text)
  expected <- gct_call("vostrel_backtestInterface", args)
  got <- gct_tortured("vostrel_backtestInterface", args)
  # Each deferred series is made under torture too.
  old <- compiler::enableJIT(0L)
  gctorture(TRUE)
  made <- list(got$drawdown[1], got$close[2], got$benchmark$returns[3],
               got$benchmark$equity[4], got$benchmark$drawdown[5])
  gctorture(FALSE)
  compiler::enableJIT(old)
  expect_identical(got, expected)
  expect_identical(made, list(expected$drawdown[1], expected$close[2],
                              expected$benchmark$returns[3], expected$benchmark$equity[4],
                              expected$benchmark$drawdown[5]))
  # A fault is a report, also under torture.
  args[[4]]$stop_loss <- c(0.1, 0.2)
  expect_identical(gct_tortured("vostrel_backtestInterface", args)$fault, 2L)
})
