# Checks that the bars a backtest reads can have happened, and that an
# indicator with times sits on the bars' times. A backtest of impossible
# bars (a missing price, a high below the low, a negative price compounded
# as a relative return) or of an indicator shifted against its bars reports
# a wrong result as a success, so the one-call functions refuse both.

bar_check_words <- c(open = "open", high = "high", low = "low", close = "close")

# `bars` as from ohlc_bars(). Stops at the first impossible bar, naming it by
# its number and time. Prices must be above 0 for relative returns.
check_bar_prices <- function(bars, relative, arg = "ohlc", call = caller_call()) {
  if (!bars$n) return(invisible(bars))
  fault <- .Call("vostrel_checkBarsInterface", bars$matrix, relative, PACKAGE = "vostrel")
  if (fault[1L] == 0L) return(invisible(bars))
  i <- fault[1L]
  price <- bar_check_words[[fault[3L]]]
  article <- if (price == "open") "an" else "a"
  value <- as.double(.subset(bars$matrix, i + (fault[3L] - 1) * as.double(bars$n)))
  what <- switch(
    fault[2L],
    sprintf("%s %s of %s", article, price, format(value)),
    sprintf("%s %s of %s, which relative returns cannot compound (pass relative = FALSE for prices that can be 0 or less)",
            article, price, format(value)),
    "a high below its low",
    "an open outside its low-to-high range",
    "a close outside its low-to-high range"
  )
  when <- if (is.null(bars$index)) "" else sprintf(" (%s)", format(bars$index[i]))
  abort_argument(
    arg,
    paste0("bars that can have happened: every price present and finite, the open and ",
           "the close between the low and the high"),
    sprintf(paste0("bar %d%s with %s. Repair or drop such bars first (for example with ",
                   "locf() or na.omit()), or pass check_bars = FALSE to play them as ",
                   "they are"), i, when, what),
    call
  )
}

# An xts/zoo indicator must have the bars' times, bar for bar; a plain
# vector is taken in the bars' order.
check_indicator_times <- function(indicator, index, arg = "indicator", call = caller_call()) {
  if (!inherits(indicator, "zoo") || is.null(index)) return(invisible())
  own <- zoo::index(indicator)
  if (length(own) != length(index)) return(invisible())  # the length check says more
  a <- bar_time_seconds(own)
  b <- bar_time_seconds(index)
  if (is.null(a) || is.null(b)) {
    same <- isTRUE(all.equal(own, index, check.attributes = FALSE))
    if (same) return(invisible())
    differs <- which(as.character(own) != as.character(index))[1L]
  } else {
    if (identical(a, b)) return(invisible())
    differs <- which(is.na(a) | is.na(b) | a != b)[1L]
    if (is.na(differs)) return(invisible())
  }
  abort_argument(
    arg, "a series on the times of the bars of `ohlc` (or a plain vector, taken in their order)",
    sprintf("one whose time %d is %s where the bars have %s", differs, format(own[differs]),
            format(index[differs])),
    call
  )
}

# Times as plain numbers in their own unit (days for dates, seconds for
# clock times, the values of other times), their class attributes dropped:
# the one place that turns bar times into numbers.
bar_time_numbers <- function(t) {
  if (inherits(t, "POSIXlt")) t <- as.POSIXct(t)
  v <- unclass(t)
  attributes(v) <- NULL
  as.double(v)
}

# Times as seconds for comparing dates and clock times, NULL for times of
# other kinds, whose numbers say nothing about the clock.
bar_time_seconds <- function(t) {
  if (inherits(t, "Date")) return(bar_time_numbers(t) * 86400)
  if (inherits(t, "POSIXt")) return(bar_time_numbers(t))
  NULL
}
