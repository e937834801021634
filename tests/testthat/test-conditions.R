# Every condition the package raises carries a class of its own kind, the
# package's class and the base classes, so that callers can catch them
# without matching message text; and it reports the user's call.

cond_bars <- data.frame(
  Date = as.Date("2024-01-01") + 0:59,
  Open = 100 + sin(1:60), High = 102 + sin(1:60), Low = 98 + sin(1:60),
  Close = 100 + sin(1:60 + 0.5)
)
cond_strategy <- function(ohlc, n = 3) as.numeric(seq_len(nrow(ohlc)) %% (2 * n) < n)

# The condition `expr` signals first of `type` ("error" or "warning").
cond_first <- function(expr, type) {
  found <- NULL
  tryCatch(
    withCallingHandlers(expr, warning = function(w) {
      if (type == "warning" && is.null(found)) found <<- w
      invokeRestart("muffleWarning")
    }),
    error = function(e) if (type == "error") found <<- e
  )
  found
}

test_that("every error and warning has the class of its kind and the package's class", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  picky <- function(ohlc, n) if (n == 2) stop("no twos") else cond_strategy(ohlc, n)
  noisy <- function(ohlc, n) {
    warning("noisy strategy")
    cond_strategy(ohlc, n)
  }
  # kind of condition, class, call, the message it must show
  cases <- list(
    list("error", "vostrel_error_argument", quote(backtest(cond_bars, 1:3)),
         "`indicator` must be one position per bar"),
    list("error", "vostrel_error_argument", quote(locf("a")), "`x` must be a numeric series"),
    list("error", "vostrel_error_package",
         quote(sweep_require(quote(sweep_backtest()), "vostrel.no.such.package")),
         "need the package vostrel.no.such.package"),
    list("error", "vostrel_error_sweep",
         quote(sweep_backtest(cond_bars, function(ohlc, n) stop("broken"), list(n = 2:3))),
         "Every parameter set of `grid` failed; row 1 \\(n = 2\\): broken"),
    list("warning", "vostrel_warning_sweep",
         quote(sweep_backtest(cond_bars, picky, list(n = 2:3))),
         "1 of 2 parameter sets failed.*no twos"),
    list("error", "vostrel_error_walk_forward",
         quote(walk_forward(cond_bars, function(ohlc, n) stop("no data"), list(n = 2),
                            train = 30, test = 15)),
         "In walk-forward window 1 \\(training bars 1 to 30\\): .*no data"),
    list("warning", "vostrel_warning_walk_forward",
         quote(walk_forward(cond_bars, noisy, list(n = 2:3), train = 30, test = 15)),
         "^In walk-forward window 1 \\(training bars 1 to 30\\): noisy strategy$")
  )
  for (case in cases) {
    type <- case[[1]]
    cnd <- cond_first(eval(case[[3]]), type)
    what <- deparse(case[[3]])[1]
    expect_s3_class(cnd, case[[2]])
    expect_identical(class(cnd),
                     c(case[[2]], paste0("vostrel_", type), type, "condition"), info = what)
    expect_match(conditionMessage(cnd), case[[4]], info = what)
  }
})

test_that("the strategy's faults are classed, named by message and report no call", {
  spec <- sweep_spec(cond_strategy, list(n = 2, stop_loss = 0.1), list(tick_size = 0.01), "sharpe",
                     quote(sweep_backtest()))
  cases <- list(
    list(list(1), "must return an indicator or a list with the element `indicator`"),
    list(list(indicator = 1, stop = 0.1), "returned `stop`, which is not a level argument"),
    list(list(indicator = 1, stop_loss = 0.1),
         "returned `stop_loss`, which is also a column of `grid`; set it in one place"),
    list(list(indicator = 1, tick_size = 0.1),
         "returned `tick_size`, which is also an argument in `...`; set it in one place")
  )
  for (case in cases) {
    spec$strategy <- function(ohlc, n) case[[1]]
    err <- cond_first(sweep_call_strategy(spec, cond_bars, list(n = 2)), "error")
    expect_identical(class(err), c("vostrel_error_strategy", "vostrel_error", "error",
                                   "condition"))
    expect_match(conditionMessage(err), case[[2]])
    expect_null(conditionCall(err))
  }
})

test_that("conditions raised for a window keep the original as their parent", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  noisy <- function(ohlc, n) {
    warning("noisy strategy")
    cond_strategy(ohlc, n)
  }
  w <- cond_first(walk_forward(cond_bars, noisy, list(n = 2), train = 30, test = 15), "warning")
  expect_identical(conditionMessage(w$parent), "noisy strategy")
  expect_null(conditionCall(w))
  failing <- function(ohlc, n) if (nrow(ohlc) > 30) stop("no test data") else cond_strategy(ohlc, n)
  e <- cond_first(walk_forward(cond_bars, failing, list(n = 2), train = 30, test = 15), "error")
  expect_s3_class(e, "vostrel_error_walk_forward")
  expect_match(conditionMessage(e), "^In walk-forward window 1 \\(test bars 31 to 45\\): no test data$")
  expect_identical(conditionMessage(e$parent), "no test data")
})

test_that("errors report the call of the user's function, also through default calls", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  bt <- backtest(cond_bars, cond_strategy(cond_bars))
  sw <- sweep_backtest(cond_bars, cond_strategy, list(n = 2:3))
  cases <- list(
    backtest = quote(backtest(cond_bars, 1:3)),
    backtest_stats = quote(backtest_stats(1)),
    locf = quote(locf(1, missing = "a")),
    leading_nas = quote(leading_nas("a")),
    laguerre_filter = quote(laguerre_filter(1:3, gamma = 2)),
    laguerre_rsi = quote(laguerre_rsi("a")),
    simulate_trade = quote(simulate_trade(cond_bars, 0, 3, 1)),
    sweep_backtest = quote(sweep_backtest(cond_bars, cond_strategy, list(n = 2), metric = "x")),
    walk_forward = quote(walk_forward(cond_bars, cond_strategy, list(n = 2), train = 60, test = 1)),
    plot.vostrel_sweep = quote(plot.vostrel_sweep(sw, params = "zz"))
  )
  for (fun in names(cases)) {
    err <- cond_first(eval(cases[[fun]]), "error")
    expect_s3_class(err, "vostrel_error_argument")
    expect_identical(conditionCall(err)[[1]], as.name(fun), info = fun)
  }
})

test_that("no function but the condition constructors calls stop() or warning()", {
  # A bare stop() or warning() raises a condition without the package's
  # classes; every one goes through vostrel_abort() or vostrel_warn() (and
  # a user interrupt passed on, through vostrel_interrupt()).
  raisers <- c("stop", "warning", "signalCondition", "simpleError", "simpleWarning")
  calls_in <- function(x) {
    if (is.function(x)) return(c(calls_in(formals(x)), calls_in(body(x))))
    if (!is.call(x) && !is.pairlist(x) && !is.expression(x)) return(character())
    parts <- as.list(x)
    head <- if (is.call(x) && is.symbol(x[[1]])) as.character(x[[1]])
    c(intersect(head, raisers), unlist(lapply(parts, calls_in), use.names = FALSE))
  }
  ns <- asNamespace("vostrel")
  funs <- Filter(function(nm) is.function(get(nm, ns)), ls(ns, all.names = TRUE))
  found <- lapply(setNames(nm = funs), function(nm) calls_in(get(nm, ns)))
  found <- found[lengths(found) > 0]
  expect_setequal(names(found), c("vostrel_abort", "vostrel_warn", "vostrel_interrupt"))
})
