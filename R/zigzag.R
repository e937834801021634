#' Zig-zag legs of a price series
#'
#' Divides a price series into alternating rising and falling legs. A new
#' leg is confirmed when the price moves against the extreme of the current
#' leg by more than the threshold of the bar that set that extreme. The
#' series is read in one forward pass without look-ahead: the values of a bar
#' depend only on that bar and the bars before it, so they can be used as
#' signals without peeking into the future.
#'
#' The first bar with a threshold (not `NA`) is the anchor; the first leg
#' starts at the first later bar whose price moves away from the anchor's
#' price by more than the anchor's threshold. Moves equal to the threshold
#' confirm nothing. A price equal to the current extreme makes a new
#' extreme. A missing price never makes an extreme or a turn.
#'
#' @param prices A numeric series: a vector, a one-column matrix or data
#'   frame, or a zoo or xts series.
#' @param threshold The move needed to confirm a new leg, one number or one
#'   per bar (a vector or a series like `prices`), at least 0. With `relative = TRUE` a fraction of the extreme
#'   price (0.05 for 5%), otherwise a price difference. `NA` marks a missing
#'   threshold: bars before the first present one are skipped, and a leg
#'   whose extreme bar has none cannot turn until a later extreme brings one.
#' @param relative `TRUE` to measure moves as fractions of the reference
#'   price, `FALSE` to measure them in price units.
#' @return A data frame with one row per bar (row names from the names of
#'   `prices`, if any), or for a zoo or xts series an object of the same
#'   class with the same index, with the columns
#'   * `indicator`: direction of the current leg as known at the bar, 1
#'     rising, -1 falling, 0 before the first leg (integer);
#'   * `inflections`: price at the bar where the latest leg was confirmed,
#'     carried forward (`NA` before the first leg);
#'   * `targets`: the threshold in force after the bar (`NA` before the
#'     first leg);
#'   * `corrections`: size of the counter-move on bars that move against the
#'     leg without a new extreme or a turn, 0 elsewhere;
#'   * `age`: bars since the latest turn, 0 on the turn bar (integer).
#' @examples
#' prices <- c(10, 11, 13, 12, 10, 9, 11, 12)
#' zigzag(prices, threshold = 2, relative = FALSE)
#' zigzag(prices, threshold = 0.05)
#' @export
zigzag <- function(prices, threshold, relative = TRUE) {
  call <- current_call()
  values <- series_values(prices, "prices", call)
  thresholds <- signals_per_bar(threshold, "threshold", length(values), call)
  check_flag(relative, "relative", call)
  res <- .Call("vostrel_zigZagInterface", values, thresholds, relative, PACKAGE = "vostrel")
  zigzag_shape(prices, res)
}

# The zig-zag columns in the shape of the prices they came from: a zoo or
# xts series keeps its index (all columns are then doubles, as those classes
# hold one matrix), anything else becomes a data frame whose row names are
# the names of the bars when there are usable ones.
zigzag_shape <- function(prices, res) {
  if (inherits(prices, "zoo")) {
    m <- do.call(cbind, lapply(res, as.double))
    colnames(m) <- names(res)
    if (inherits(prices, "xts")) {
      return(xts::xts(m, order.by = zoo::index(prices), tzone = xts::tzone(prices)))
    }
    return(zoo::zoo(m, zoo::index(prices)))
  }
  # The list from the native code already has the columns of a data frame;
  # giving it the attributes directly avoids as.data.frame()'s checks.
  n <- length(res[[1L]])
  rn <- zigzag_bar_names(prices)
  if (is.null(rn) || length(rn) != n || anyNA(rn) || anyDuplicated(rn)) {
    rn <- .set_row_names(n)
  }
  structure(res, class = "data.frame", row.names = rn)
}

zigzag_bar_names <- function(prices) {
  if (is.data.frame(prices)) {
    rn <- attr(prices, "row.names")
    return(if (is.character(rn)) rn else NULL)
  }
  if (is.matrix(prices)) return(rownames(prices))
  names(prices)
}

# A per-bar parameter of the signal functions (a threshold, a distance): one
# number or one per bar, at least 0, NA allowed; it may come as a series
# itself (an ATR, say).
signals_per_bar <- function(x, arg, n, call) {
  if (inherits(x, "zoo") || is.matrix(x) || is.data.frame(x)) x <- series_values(x, arg, call)
  check_per_item(x, arg, n, lower = 0, call = call)
}
