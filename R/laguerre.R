#' Laguerre filter and Laguerre RSI
#'
#' `laguerre_filter()` smooths a series with a four-stage Laguerre filter: an
#' exponential smoother followed by three all-pass sections, whose outputs
#' are averaged with the weights 1, 2, 2, 1. `laguerre_rsi()` compares each
#' stage with the next and reports the share of upward steps, a value from 0
#' to 1.
#'
#' Every stage starts from 0, so the first values are pulled toward 0 (for
#' the filter) or lean toward 1 (for the RSI of positive prices); they are
#' returned as they are. The first value is always 0 and the first input
#' value is never used.
#'
#' A missing value propagates: from the first `NA` or `NaN` (after the first
#' element) on, the filter is `NaN` and the RSI is `NA`. The RSI reports `NA`
#' rather than 0 there, because 0 reads as "maximally oversold" and would
#' trigger trades on missing data. Where all four stages are equal (a flat
#' series once the stages have settled) the RSI is 0.
#'
#' @param x A numeric vector, a one-column matrix or data frame, or a
#'   univariate zoo or xts series.
#' @param gamma The damping factor, one number from 0 to 1: 0 gives the
#'   shortest lag (a weighted moving average of four bars), values closer to
#'   1 smooth more and lag more.
#' @return A numeric series of the length of `x`, shaped like `x`.
#' @examples
#' laguerre_filter(c(1, 2, 3, 4, 5, 6), gamma = 0)
#' x <- cumsum(c(100, rnorm(99)))
#' rsi <- laguerre_rsi(x)
#' range(rsi)
#' @name laguerre
NULL

#' @rdname laguerre
#' @export
laguerre_filter <- function(x, gamma = 0.8) {
  call <- current_call()
  values <- series_values(x, "x", call)
  gamma <- check_number(gamma, "gamma", 0, 1, call = call)
  restore_shape(x, .Call("vostrel_laguerreFilterInterface", values, gamma, PACKAGE = "vostrel"))
}

#' @rdname laguerre
#' @export
laguerre_rsi <- function(x, gamma = 0.5) {
  call <- current_call()
  values <- series_values(x, "x", call)
  gamma <- check_number(gamma, "gamma", 0, 1, call = call)
  restore_shape(x, .Call("vostrel_laguerreRSIInterface", values, gamma, PACKAGE = "vostrel"))
}
