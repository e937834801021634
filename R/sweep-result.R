# The result of a sweep: the rows' statistics in one data frame, best first
# (by the objective function's value where there is one, the sets that meet
# the constraints first), with the rows that failed reported.

# The sweep's data frame from the rows' results.
# `res` from sweep_run(), `n` the number of bars, `matched` the call stored
# in the result and `call` the one its error or warning reports.
sweep_result <- function(spec, res, n, matched, call) {
  g <- spec$grid
  failed <- vapply(res, inherits, logical(1), what = "error")
  if (all(failed)) {
    vostrel_abort(sprintf("Every parameter set of `grid` failed; row 1 (%s): %s",
                          sweep_row_text(g, 1L), conditionMessage(res[[1L]])),
                  "sweep", call = call)
  }
  out <- g
  stats <- sweep_stat_columns(res, failed)
  out[stat_names] <- stats
  stats <- structure(stats, row.names = c(NA_integer_, -length(res)), class = "data.frame")
  if (!is.null(spec$objective)) {
    out[[sweep_objective_column]] <- sweep_metric_values(spec, stats, call)
  }
  if (!is.null(spec$constraints)) out$feasible <- sweep_feasible(spec$constraints, stats, call)
  if (any(failed)) {
    out$error <- NA_character_
    out$error[failed] <- vapply(res[failed], conditionMessage, "")
    first <- which(failed)[1L]
    vostrel_warn(sprintf(
      "%d of %d parameter sets failed; their statistics are NA and the column `error` says why. First: row %d (%s): %s",
      sum(failed), length(res), first, sweep_row_text(g, first), out$error[first]),
      "sweep", call = call)
  }
  ord <- sweep_order(out[[spec$metric]], spec$metric, out$feasible)
  out <- out[ord, , drop = FALSE]
  attr(out, "metric") <- spec$metric
  attr(out, "parameters") <- names(g)
  attr(out, "n") <- n
  attr(out, "call") <- matched
  class(out) <- c("vostrel_sweep", "data.frame")
  out
}

# One column per statistic from the rows' results; the rows that `failed`
# get NA of the column's type (taken from a row that did not fail).
sweep_stat_columns <- function(res, failed) {
  ok <- which(!failed)
  template <- res[[ok[1L]]]
  kept <- res[ok]
  # .subset2 is a primitive: no R closure call per row and statistic, which
  # a grid of 1e5 rows would pay 2.4 million times.
  stats <- lapply(stat_names, function(nm) {
    col <- rep(template[[nm]][NA_integer_], length(res))
    col[ok] <- unlist(lapply(kept, .subset2, nm), use.names = FALSE)
    col
  })
  names(stats) <- stat_names
  stats
}

# Best first; ties keep the grid's order, NA last. With `feasible` (the
# rows that meet the constraints), the rows that do not come after all those
# that do, so that the first row is never one of them unless all are.
sweep_order <- function(x, metric, feasible = NULL) {
  key <- if (metric %in% stat_lower_better) x else -x
  if (is.null(feasible)) return(order(key, seq_along(key), na.last = TRUE))
  order(!feasible, key, seq_along(key), na.last = TRUE)
}
