# The print, summary and plot methods of a walk-forward test.

#' Print, summarise and plot a walk-forward test
#'
#' `print()` shows the windows with their chosen parameters and the metric
#' in and out of sample, then the stitched out-of-sample backtest.
#' `summary()` adds the [backtest_stats()] of the stitched backtest and
#' compares the metric in and out of sample. `plot()` draws the
#' out-of-sample equity curve with the windows' boundaries and, below it,
#' the metric of each window in and out of sample. `as.data.frame()` gives
#' the table of the windows: their training and test bars, the chosen row
#' of the grid with its parameters, and the metric in and out of sample.
#'
#' @param x,object A [walk_forward()] result (for
#'   `print.summary.vostrel_walk_forward()`, its summary).
#' @param row.names,optional Unused, for compatibility with the generic.
#' @param ... Passed on to [graphics::plot()] by `plot()`; unused
#'   otherwise.
#' @return `print()` and `plot()` return `x` invisibly, `as.data.frame()`
#'   the windows as a data frame. `summary()` returns
#'   an object of class `summary.vostrel_walk_forward`: a list with
#'   `windows`, `stats` (the [backtest_stats()] of the stitched backtest),
#'   `metric`, `in_sample` and `out_of_sample` (the windows' mean metric,
#'   each window weighted by its test bars, so that a short last window
#'   counts for its few bars), `stitched` (the metric of the stitched
#'   out-of-sample backtest, the figure to judge the test by),
#'   `changes` (how often the chosen row changed from one window to the
#'   next), `train`, `test` and `training` (the training stretches in
#'   words).
#' @name walk-forward-methods
#' @examplesIf requireNamespace("future.apply", quietly = TRUE) && requireNamespace("progressr", quietly = TRUE)
#' above_average <- function(ohlc, n = 20) {
#'   avg <- stats::filter(ohlc$Close, rep(1 / n, n), sides = 1)
#'   as.numeric(!is.na(avg) & ohlc$Close > avg)
#' }
#' wf <- walk_forward(aapl, above_average, list(n = c(10, 20, 50)),
#'                    train = 500, test = 250)
#' print(wf)
#' summary(wf)
#' plot(wf)
NULL

walk_window_table <- function(x) {
  w <- x$windows
  cols <- c("window", "test_start", "test_end", if ("test_from" %in% names(w)) c("test_from", "test_to"),
            x$parameters, "in_sample", "out_of_sample")
  w[cols]
}

#' @rdname walk-forward-methods
#' @export
print.vostrel_walk_forward <- function(x, ...) {
  cat(sprintf("<vostrel walk-forward> %d windows of %s and %d test bars, chosen by %s\n",
              nrow(x$windows), walk_training_text(x), x$test, x$metric))
  print(walk_window_table(x), digits = 4, row.names = FALSE)
  cat("Out of sample: ")
  print(x$backtest)
  invisible(x)
}

#' @rdname walk-forward-methods
#' @export
summary.vostrel_walk_forward <- function(object, ...) {
  w <- object$windows
  rows <- w$grid_row
  changes <- sum(rows[-1L] != rows[-length(rows)], na.rm = TRUE)
  stats <- backtest_stats(object$backtest)
  bars <- w$test_end - w$test_start + 1
  structure(
    list(windows = walk_window_table(object), stats = stats,
         metric = object$metric,
         in_sample = walk_weighted_mean(w$in_sample, bars),
         out_of_sample = walk_weighted_mean(w$out_of_sample, bars),
         stitched = sweep_metric_values(object, stats),
         changes = changes, train = object$train, test = object$test,
         training = walk_training_text(object)),
    class = "summary.vostrel_walk_forward"
  )
}

# The training stretches of walk-forward test `x` in words.
walk_training_text <- function(x) {
  if (isTRUE(x$anchored)) {
    sprintf("anchored training (from bar 1, at first %d bars)", x$train)
  } else {
    sprintf("%d training", x$train)
  }
}

# The mean of the windows' figures `v`, weighted by their test bars `w`;
# windows without a figure are left out.
walk_weighted_mean <- function(v, w) {
  ok <- !is.na(v)
  if (!any(ok)) return(NA_real_)
  sum(v[ok] * w[ok]) / sum(w[ok])
}

#' @rdname walk-forward-methods
#' @export
print.summary.vostrel_walk_forward <- function(x, ...) {
  k <- nrow(x$windows)
  cat(sprintf("Walk-forward test: %d windows of %s and %d test bars, chosen by %s\n",
              k, x$training, x$test, x$metric))
  cat(sprintf("The chosen parameters changed %d time%s in %d windows.\n", x$changes,
              if (x$changes == 1L) "" else "s", k))
  cat(sprintf("Mean %s per window, weighted by test bars: %s in sample, %s out of sample\n",
              x$metric, format(x$in_sample, digits = 4), format(x$out_of_sample, digits = 4)))
  cat(sprintf("%s of the stitched out-of-sample backtest: %s\n\n", x$metric,
              format(x$stitched, digits = 4)))
  print(x$windows, digits = 4, row.names = FALSE)
  cat("\nOut-of-sample statistics:\n")
  print(x$stats, digits = 4, row.names = FALSE)
  invisible(x)
}

#' @rdname walk-forward-methods
#' @export
as.data.frame.vostrel_walk_forward <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$windows
}

#' @rdname walk-forward-methods
#' @export
plot.vostrel_walk_forward <- function(x, ...) {
  bt <- x$backtest
  w <- x$windows
  eq <- as.numeric(bt$equity)
  at <- seq_along(eq)
  ylim <- range(eq, finite = TRUE)
  if (!all(is.finite(ylim))) ylim <- c(0, 1)
  y <- rbind(w$in_sample, w$out_of_sample)
  ok <- is.finite(y)
  # The axis covers every bar from tick to tick, with room above for the
  # legend.
  mlim <- range(c(0, y[ok]))
  mlim <- range(pretty(c(mlim[1L], mlim[2L] + 0.25 * diff(mlim))))
  left <- max(plot_value_margin(ylim), plot_value_margin(mlim), 4)
  old <- graphics::par(mfrow = c(2L, 1L), mar = c(3, left, 2, 1))
  on.exit(graphics::par(old))
  # On the bar count, labelled with the bars' times (or numbers), so that
  # nights and weekends of intraday bars take no width.
  ax <- plot_bar_axis(bt$index, length(eq))
  if (is.null(bt$index)) ax$labels <- format(ax$at + x$first_bar - 1L, trim = TRUE)
  graphics::plot(at, eq, type = "l", xlab = ax$xlab, ylab = "", xaxt = "n", yaxt = "n",
                 ylim = ylim, main = "Out-of-sample equity", ...)
  yaxis <- plot_value_axis(if (bt$relative) "equity" else "profit")
  plot_draw_axis(ax)
  starts <- w$test_start - x$first_bar + 1L
  graphics::abline(v = starts, col = "grey70", lty = 3)
  graphics::barplot(y, beside = TRUE, names.arg = w$window, col = c("grey70", "grey30"),
                    yaxt = "n", main = sprintf("%s per window", x$metric), ylim = mlim)
  metric_axis <- plot_value_axis(x$metric)
  graphics::legend("topright", legend = c("in sample", "out of sample"),
                   fill = c("grey70", "grey30"), bty = "n", cex = 0.8)
  plot_result(x, list(type = "walk_forward", equity = eq, starts = starts, axis = ax,
                      metric = y, yaxis = list(equity = yaxis, metric = metric_axis)))
}
