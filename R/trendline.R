#' Indicator that follows a trendline
#'
#' Follows the direction of the trend: while prices rise, a trendline runs
#' `distance` below the highest price of the trend; while they fall, it runs
#' `distance` above the lowest price. The direction flips when the price
#' touches or crosses the trendline. The distance is the one of the bar that
#' set the current extreme; later distances do not move the line. The series
#' is read in one forward pass without look-ahead.
#'
#' The first bar with both a price and a distance (neither `NA`) is the start
#' bar; the first direction is that of the move from it to the next bar. The
#' indicator is 0 up to the start bar and as long as the price has not yet
#' moved from one bar to the next.
#'
#' @param prices A numeric series: a vector, a one-column matrix or data
#'   frame, or a zoo or xts series.
#' @param distance Distance between the trendline and the extreme price, in
#'   price units: one number or one per bar (a vector or a series like
#'   `prices`, for instance a multiple of the average true range), at least
#'   0, `NA` where missing.
#' @return An indicator series shaped like `prices` (same names or time
#'   index): 1 while the trend rises, -1 while it falls, 0 while it is not
#'   yet known.
#' @examples
#' prices <- c(10, 11, 12, 11, 9, 10, 12, 13)
#' trendline_indicator(prices, distance = 2)
#' @export
trendline_indicator <- function(prices, distance) {
  call <- current_call()
  values <- series_values(prices, "prices", call)
  distances <- signals_per_bar(distance, "distance", length(values), call)
  out <- .Call("vostrel_indicatorFromTrendlineInterface", values, distances,
               PACKAGE = "vostrel")
  restore_shape(prices, out)
}
