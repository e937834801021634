#' Cap the holding time of the positions of an indicator series
#'
#' Enforces a minimum and a maximum holding time, separately for long and
#' short positions. Each stretch of bars with the same sign is one position.
#' A minimum holds a position for that many bars from its start, writing its
#' sign over bars that carried another value; a maximum ends it after that
#' many bars by setting the bars beyond it to 0. When both apply the minimum
#' wins.
#'
#' A signal that a minimum holding time ran over (for instance a short
#' signal during a long position's minimum) is taken late, when the hold
#' ends, as a new position with its own limits; with `discard_overridden =
#' TRUE` the rest of it is set to 0 instead.
#'
#' Leading `NA` values are kept. A missing value later in the series counts
#' as flat and belongs to a stretch of flat bars, which takes the limits of
#' the position before it (so a maximum can turn it into 0).
#'
#' @param indicator An indicator series: a vector, a one-column matrix or
#'   data frame, or a zoo or xts series whose sign is the position (positive
#'   long, negative short, 0 flat), as made by [build_indicator()].
#' @param min_long,min_short Minimum holding time of long and short
#'   positions, in bars; 0 or less means none.
#' @param max_long,max_short Maximum holding time of long and short
#'   positions, in bars; negative means no cap, 0 removes those positions.
#' @param discard_overridden `TRUE` to drop a signal that a minimum holding
#'   time overrode instead of taking it late.
#' @return The indicator series shaped like `indicator` (same names or time
#'   index). Bars that are changed hold 1, -1 or 0; the others keep their
#'   value.
#' @examples
#' indicator <- c(0, 1, 1, 1, 1, 0, -1, -1, -1)
#' cap_duration(indicator, max_long = 2)
#' cap_duration(c(1, -1, -1, -1, -1, 0), min_long = 3)
#' cap_duration(c(1, -1, -1, -1, -1, 0), min_long = 3, discard_overridden = TRUE)
#' @export
cap_duration <- function(indicator, min_long = 0, max_long = -1, min_short = 0,
                         max_short = -1, discard_overridden = FALSE) {
  call <- current_call()
  values <- series_values(indicator, "indicator", call)
  min_long <- check_whole(min_long, "min_long", call = call)
  max_long <- check_whole(max_long, "max_long", call = call)
  min_short <- check_whole(min_short, "min_short", call = call)
  max_short <- check_whole(max_short, "max_short", call = call)
  check_flag(discard_overridden, "discard_overridden", call)
  out <- .Call("vostrel_capTradeDurationInterface", values, min_short, min_long,
               max_short, max_long, discard_overridden, PACKAGE = "vostrel")
  restore_shape(indicator, out)
}
