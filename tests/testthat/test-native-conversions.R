# How the entry points treat what Rcpp converts for them. Two rules, each in
# one table:
#  * an argument Rcpp cannot convert reaches R as Rcpp's own error (its
#    class and, matched case-insensitively since the wording is Rcpp's, its
#    message), raised before any work is done;
#  * the arguments are never modified (Rcpp may hand the native code R's own
#    memory when no coercion is needed), and a plain vector result carries
#    no attributes (names of the input are not passed on).

native <- function(entry, args) {
  do.call(.Call, c(list(paste0("vostrel_", entry)), args, list(PACKAGE = "vostrel")),
          quote = TRUE)
}
cpp_error_classes <- function(first) c(first, "C++Error", "error", "condition")

# The valid arguments of each entry point the table calls, in order.
conv_valid <- local({
  f <- logical(4)
  trade <- bars_after_100(c(101, 103, 99, 102))
  list(
    locfInterface = list(x = c(1, NA), missing = NA),
    laguerreFilterInterface = list(x = 1:5, gamma = 0.5),
    capTradeDurationInterface = list(x = 1, min_short = -1L, min_long = -1L,
                                     max_short = -1L, max_long = -1L, discard = FALSE),
    constructIndicatorInterface = list(enter_long = f, exit_long = f, enter_short = f,
                                       exit_short = f),
    leadingNAs = list(x = c(NA, 1)),
    calculateReturnsInterface = list(prices = c(10, 11, 12, 13), entries = 1L, exits = 3L,
                                     positions = 1L, exit_prices = 1, absolute = TRUE),
    processTradeInterface = list(open = trade[, 1], high = trade[, 2], low = trade[, 3],
                                 close = trade[, 4], entry = 1L, exit = 2L, position = 1L,
                                 stop_loss = NA_real_, stop_trailing = NA_real_,
                                 profit_target = NA_real_, max_duration = 0L, tick = 1),
    processTradesInterface = list(ohlc = make_bars(5, seed = 1, tick = 0.25), entries = 1L,
                                  exits = 2L, positions = 1L, stop_loss = NA_real_,
                                  stop_trailing = NA_real_, profit_target = NA_real_,
                                  max_duration = 0L, tick = 1),
    tradesFromIndicatorInterface = list(indicator = c(0, 1, 1, 0)),
    indicatorFromTrendlineInterface = list(prices = c(10, 12, 11), distances = c(1, 1, 1)),
    zigZagInterface = list(prices = c(10, 12, 11), thresholds = c(1, 1, 1), relative = FALSE)
  )
})

# One row: the entry point, the arguments that replace valid ones, and the
# error expected (the first of its classes and a pattern of its message).
conv_row <- function(entry, bad, class, message) {
  list(entry = entry, bad = bad, class = class, message = message)
}
nc <- "Rcpp::not_compatible"
nm <- "Rcpp::not_a_matrix"
conv_cases <- list(
  # scalars must be single values, and are not coerced from text or lists
  conv_row("locfInterface", list(missing = c(1, 2)), nc, "expecting a single value"),
  conv_row("locfInterface", list(missing = NULL), nc, "expecting a single value"),
  conv_row("locfInterface", list(missing = numeric(0)), nc, "expecting a single value"),
  conv_row("locfInterface", list(missing = logical(0)), nc, "expecting a single value"),
  conv_row("laguerreFilterInterface", list(gamma = "1"), nc, "not compatible with requested type"),
  conv_row("laguerreFilterInterface", list(gamma = list(1)), nc,
           "not compatible with requested type"),
  conv_row("laguerreFilterInterface", list(gamma = sum), nc, "not compatible with requested type"),
  conv_row("laguerreFilterInterface", list(gamma = quote(x)), nc,
           "not compatible with requested type"),
  # vectors of other atomic types are coerced (test-call-frame.R), others not
  conv_row("locfInterface", list(x = "1"), nc, "not compatible with requested type"),
  conv_row("locfInterface", list(x = list(1)), nc, "not compatible with requested type"),
  conv_row("locfInterface", list(x = NULL), nc, "not compatible with requested type"),
  conv_row("locfInterface", list(x = sum), nc, "not compatible with requested type"),
  conv_row("capTradeDurationInterface", list(x = "1"), nc, "not compatible with requested type"),
  conv_row("capTradeDurationInterface", list(min_long = 1:2), nc, "expecting a single value"),
  conv_row("capTradeDurationInterface", list(max_long = NULL), nc, "expecting a single value"),
  conv_row("capTradeDurationInterface", list(discard = "yes"), nc, "not compatible"),
  conv_row("constructIndicatorInterface",
           list(enter_long = c("TRUE", "FALSE"), exit_long = c("TRUE", "FALSE"),
                enter_short = c("TRUE", "FALSE"), exit_short = c("TRUE", "FALSE")),
           nc, "not compatible with requested type"),
  conv_row("constructIndicatorInterface", list(enter_short = NULL), nc, "not compatible"),
  conv_row("leadingNAs", list(x = "a"), nc, "not compatible"),
  conv_row("leadingNAs", list(x = list(NA)), nc, "not compatible"),
  conv_row("leadingNAs", list(x = NULL), nc, "not compatible"),
  conv_row("calculateReturnsInterface", list(absolute = c(TRUE, FALSE)), nc,
           "expecting a single value"),
  conv_row("calculateReturnsInterface", list(exit_prices = "1"), nc, "not compatible"),
  conv_row("processTradeInterface", list(high = letters[1:2]), nc,
           "not compatible with requested type"),
  conv_row("processTradeInterface", list(tick = c(1, 2)), nc, "expecting a single value"),
  # scalars are converted from the last one: the error of the one furthest
  # to the right wins
  conv_row("processTradeInterface", list(entry = "a", tick = 1:2), nc,
           "expecting a single value"),
  conv_row("processTradeInterface", list(stop_loss = "a", tick = c(1, 2)), nc, "single value"),
  conv_row("processTradeInterface", list(entry = c(1L, 2L), stop_loss = "a"), nc,
           "not compatible"),
  conv_row("processTradesInterface", list(ohlc = as.vector(make_bars(5, seed = 1))), nm,
           "not a matrix"),
  conv_row("processTradesInterface", list(ohlc = array(make_bars(5, seed = 1), c(5, 2, 2))),
           nm, "not a matrix"),
  conv_row("processTradesInterface", list(ohlc = as.data.frame(make_bars(5, seed = 1))), nc,
           "not compatible"),
  conv_row("processTradesInterface", list(ohlc = 1:4), nm, "not a matrix"),
  # conversion order: tickSize, then the trade vectors, then ohlc
  conv_row("processTradesInterface", list(ohlc = "x", entries = "y", tick = 1:2), nc,
           "expecting a single value"),
  conv_row("processTradesInterface", list(ohlc = "x", positions = list(1)), nc, "type=list"),
  conv_row("processTradesInterface", list(ohlc = 1:4, stop_loss = "a"), nc, "type=character"),
  conv_row("tradesFromIndicatorInterface", list(indicator = "1"), nc, "not compatible"),
  conv_row("tradesFromIndicatorInterface", list(indicator = NULL), nc, "not compatible"),
  conv_row("indicatorFromTrendlineInterface", list(prices = letters, distances = 1), nc,
           "not compatible with requested type"),
  conv_row("indicatorFromTrendlineInterface", list(prices = 1:3, distances = list(1)), nc,
           "not compatible"),
  conv_row("zigZagInterface", list(prices = "10", thresholds = 1), nc,
           "not compatible with requested type"),
  conv_row("zigZagInterface", list(prices = 1:3, thresholds = list(1, 2, 3)), nc,
           "not compatible with requested type"),
  conv_row("zigZagInterface", list(prices = 1:3, thresholds = NULL), nc, "not compatible"),
  conv_row("zigZagInterface", list(prices = 1:3, thresholds = 1:3, relative = c(TRUE, FALSE)),
           nc, "expecting a single value")
)

test_that("arguments Rcpp cannot convert are Rcpp's errors, with its class and wording", {
  for (case in conv_cases) {
    args <- conv_valid[[case$entry]]
    stopifnot(all(names(case$bad) %in% names(args)))
    args[names(case$bad)] <- case$bad
    what <- sprintf("%s(%s)", case$entry, paste(deparse(case$bad), collapse = ""))
    err <- tryCatch(native(case$entry, args), error = function(e) e)
    expect_s3_class(err, "error")
    expect_identical(class(err), cpp_error_classes(case$class), label = what)
    expect_match(conditionMessage(err), case$message, ignore.case = TRUE, label = what)
  }
})

# One row: the entry point and the arguments of a call that converts none
# of them or coerces some (integer prices, say); `attributes` the names of
# the attributes the result may have; `result` what it must be, if given.
same_row <- function(entry, args, attributes = NULL, result = NULL) {
  list(entry = entry, args = args, attributes = attributes, result = result)
}
same_cases <- local({
  bars <- make_bars(30, tick = 0.25, seed = 5)
  ibars <- bars
  storage.mode(ibars) <- "integer"
  list(
    same_row("capTradeDurationInterface",
             list(c(a = 1, b = 1, c = 1), -1L, -1L, -1L, 1L, FALSE)),
    same_row("constructIndicatorInterface",
             rep(list(c(a = TRUE, b = NA, c = FALSE)), 4)),
    same_row("indicatorFromTrendlineInterface",
             list(c(a = 10L, b = 11L, c = 12L, d = 9L), c(2, 2, 2, 2)),
             result = c(0, 1, 1, -1)),
    same_row("zigZagInterface",
             list(c(10L, 11L, 13L, 12L, 10L, 9L, 11L, 12L), rep(2, 8), FALSE),
             attributes = "names"),
    # integer prices are coerced into new vectors
    same_row("processTradeInterface",
             list(c(100L, 101L), c(100L, 104L), c(100L, 94L), c(100L, 97L), 1L, 2L, 1L, 0.05,
                  NA_real_, NA_real_, 0L, 1),
             attributes = "names"),
    same_row("processTradesInterface",
             list(bars, c(1, 5, 9), c(8L, 20L, 30L), c(1L, -1L, 1L), c(0.01, NA, 0.02),
                  rep(NA_real_, 3), rep(NA_real_, 3), c(0, 2, 0), 1),
             attributes = c("names", "class", "row.names")),
    same_row("processTradesInterface",
             list(ibars, 1L, 2L, 1L, NA_real_, NA_real_, NA_real_, 0L, 1),
             attributes = c("names", "class", "row.names"))
  )
})

test_that("arguments are left unchanged and results carry no stray attributes", {
  for (case in same_cases) {
    kept <- lapply(case$args, function(a) unserialize(serialize(a, NULL)))
    res <- native(case$entry, case$args)
    for (k in seq_along(kept)) {
      expect_identical(case$args[[k]], kept[[k]],
                       label = sprintf("%s: argument %d after the call", case$entry, k))
    }
    if (is.null(case$attributes)) {
      expect_null(attributes(res), label = case$entry)
    } else {
      expect_setequal(names(attributes(res)), case$attributes)
    }
    if (!is.null(case$result)) expect_identical(res, case$result, label = case$entry)
  }
  # the integer prices give the numbers of the doubles
  expect_identical(native("processTradeInterface", same_cases[[5]]$args)$exit.price, 95)
})
