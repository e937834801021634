#' Indicator series from entry and exit conditions
#'
#' Turns four per-bar conditions into the position held at each bar: 1 long,
#' -1 short, 0 flat. A condition acts on the bar where it is `TRUE`, and the
#' position then stays until another condition changes it.
#'
#' While flat, `enter_long` opens a long position and `enter_short` a short
#' one (`enter_long` wins when both hold). While long, `enter_short` reverses
#' into a short position and `exit_long` closes; while short, `enter_long`
#' reverses and `exit_short` closes. A reversal wins over an exit on the same
#' bar and goes straight to the other side. Conditions that do not apply to
#' the current position are ignored, so an exit and an entry into the same
#' side on one bar leave the position flat there.
#'
#' @param enter_long Condition to open a long position (or reverse a short
#'   one), one logical value per bar: a vector, a one-column matrix or data
#'   frame, or a zoo or xts series. Numbers count as `TRUE` when not 0. Its
#'   length sets the number of bars.
#' @param exit_long,enter_short,exit_short Conditions to close a long
#'   position, to open a short position (or reverse a long one) and to close
#'   a short position: one value for every bar, or one value per bar of
#'   `enter_long`.
#' @param na_as The value a missing condition (`NA`) takes, `FALSE` by
#'   default: conditions computed from indicators with a warm-up period start
#'   with `NA` and should not open positions on missing data.
#' @return An indicator series shaped like `enter_long` (same names or time
#'   index) holding 1, -1 and 0.
#' @examples
#' enter_long <- c(FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE)
#' exit_long <- c(FALSE, FALSE, FALSE, TRUE, TRUE, FALSE, FALSE, FALSE)
#' enter_short <- c(FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, FALSE, FALSE)
#' exit_short <- c(FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, TRUE)
#' build_indicator(enter_long, exit_long, enter_short, exit_short)
#'
#' # A condition on an indicator with a warm-up period
#' prices <- c(10, 11, 12, 11, 10, 11, 13)
#' average <- stats::filter(prices, rep(1 / 3, 3), sides = 1)
#' build_indicator(prices > average, exit_long = prices < average)
#' @export
build_indicator <- function(enter_long, exit_long = FALSE, enter_short = FALSE,
                            exit_short = FALSE, na_as = FALSE) {
  call <- current_call()
  check_flag(na_as, "na_as", call)
  el <- indicator_condition(enter_long, "enter_long", NULL, na_as, call)
  n <- length(el)
  # Single values are recycled once each, so the usual FALSE defaults share
  # one vector.
  recycled <- list()
  full <- function(v) {
    if (length(v) == n) return(v)
    key <- as.character(v)
    if (is.null(recycled[[key]])) recycled[[key]] <<- rep(v, n)
    recycled[[key]]
  }
  xl <- full(indicator_condition(exit_long, "exit_long", n, na_as, call))
  es <- full(indicator_condition(enter_short, "enter_short", n, na_as, call))
  xs <- full(indicator_condition(exit_short, "exit_short", n, na_as, call))
  out <- .Call("vostrel_constructIndicatorInterface", el, xl, es, xs, PACKAGE = "vostrel")
  restore_shape(enter_long, out)
}

# One condition as a plain logical vector of 1 or `n` values (any length
# when `n` is NULL), with NA replaced by `na_as`.
indicator_condition <- function(x, arg, n, na_as, call) {
  must <- if (is.null(n)) "a logical series" else
    sprintf("TRUE, FALSE or a logical series with one value per bar of `enter_long` (%d)", n)
  if (is.null(x) || is.list(x) && !is.data.frame(x) || is.character(x) || is.factor(x)) {
    abort_argument(arg, must, describe(x), call)
  }
  v <- tryCatch(series_values(x, arg, call), vostrel_error_argument = function(e) {
    abort_argument(arg, must, describe(x), call)
  })
  if (!is.null(n) && length(v) != 1L && length(v) != n) {
    abort_argument(arg, must, describe(x), call)
  }
  v <- as.logical(v)
  if (anyNA(v)) v[is.na(v)] <- na_as
  v
}
