#' Carry the last observation forward
#'
#' Fills each missing entry of a series with the value before it, scanning
#' from the start, so that a run of missing entries takes the last value
#' seen before the run. Entries before the first observation stay missing.
#'
#' By default only `NA` is missing; a `NaN` that is not `NA` counts as an
#' observation and is itself carried forward. With `missing` set to a
#' number (say `0`), entries equal to that number are filled instead
#' (`-0` equals `0`), and an `NA` stops the carrying: marker entries that
#' directly follow an `NA` stay as they are.
#'
#' @param x A numeric (or integer or logical) vector, a one-column matrix or
#'   data frame, or a univariate zoo or xts series.
#' @param missing The value that marks a missing entry: `NA` (the default)
#'   or one number.
#' @return The filled series, shaped like `x`: names, the zoo or xts index and
#'   the column name are kept. Integer and logical input comes back as double.
#' @seealso [leading_nas()]
#' @examples
#' locf(c(NA, 1, NA, NA, 3, NA))
#' locf(c(1, 0, 0, 2, 0), missing = 0)
#' @export
locf <- function(x, missing = NA) {
  call <- current_call()
  values <- series_values(x, "x", call)
  missing <- check_number(missing, "missing", na_ok = TRUE, call = call)
  restore_shape(x, .Call("vostrel_locfInterface", values, missing, PACKAGE = "vostrel"))
}

#' Count the missing values at the start of a series
#'
#' Counts the entries before the first one that is not `NA`, for instance
#' the warm-up period of an indicator. A `NaN` that is not `NA` ends the
#' count like any number.
#'
#' @inheritParams locf
#' @return One number (a double) from 0 to `length(x)`.
#' @seealso [locf()]
#' @examples
#' leading_nas(c(NA, NA, 1, NA))
#' leading_nas(c(NaN, 1))
#' @export
leading_nas <- function(x) {
  .Call("vostrel_leadingNAs", series_values(x, "x", current_call()), PACKAGE = "vostrel")
}
