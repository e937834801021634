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
  stats <- sweep_stat_columns(res, failed, spec$metric)
  out[names(stats)] <- stats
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

# What a row reports beside the statistics, as backtest() does: the entry
# orders it cancelled unfilled, and with a rate above 0 the financing its
# account paid (see backtest()). A row holds both after its statistics,
# each NA where the backtest has none (financing without a rate, or a
# portfolio's row). The sweep has the column `cancelled` when some row
# cancelled an order, and `financing` when some row has a rate or when it
# ranks by it; there the rows without get 0.
sweep_extra_names <- c("cancelled", "financing")

# The statistics a sweep ranks by beyond those of backtest_stats(), all of
# them better lower.
sweep_extra_metrics <- "financing"

# The statistics of a row played alone (backtest `bt`), as the native batch
# gives them: those of backtest_stats() in their order, then the extras.
sweep_row_figures <- function(bt) {
  figures <- unclass(backtest_stats(bt))
  c(figures[stat_names], list(cancelled = bt$cancelled,
                              financing = figures$financing %||% NA_real_))
}

# One column per statistic from the rows' results, then the extra columns
# (sweep_extra_names) that the sweep has, ranked by `metric`; the rows that
# `failed` get NA of the column's type. A row is a named list of statistics
# (backtest_stats(), or sweep_row_figures()) or one plain double vector from
# the native batch (sweep_batch_rows()), both in the order of stat_names, so
# that they are read by position; an extra is read by name from a list, by
# position from a vector, and is NA where a row has none. A column takes the
# type of the first list among the rows, and the statistic's own type when
# every row comes from the batch.
sweep_stat_columns <- function(res, failed, metric = NULL) {
  ok <- which(!failed)
  kept <- res[ok]
  listed <- vapply(kept, is.list, NA)
  type <- ifelse(stat_integer, "integer", "double")
  if (any(listed)) {
    first <- kept[[which(listed)[1L]]]
    type <- vapply(seq_along(stat_names), function(j) typeof(first[[j]]), "")
  }
  # All from the batch: one matrix of the rows, a statistic to a row of it.
  figures <- if (!any(listed)) matrix(unlist(kept, use.names = FALSE), ncol = length(kept))
  stats <- lapply(seq_along(stat_names), function(j) {
    col <- vector(type[j], length(res))
    col[] <- NA
    # .subset2 is a primitive: no R closure call per row and statistic, which
    # a grid of 1e5 rows would pay 2.4 million times.
    v <- if (is.null(figures)) unlist(lapply(kept, .subset2, j), use.names = FALSE) else figures[j, ]
    storage.mode(v) <- type[j]
    col[ok] <- v
    col
  })
  names(stats) <- stat_names
  at <- length(stat_names) + seq_along(sweep_extra_names)
  extras <- lapply(seq_along(sweep_extra_names), function(k) {
    name <- sweep_extra_names[k]
    v <- if (is.null(figures)) {
      vapply(kept, function(x) {
        as.double(if (is.list(x)) x[[name]] %||% NA else if (length(x) >= at[k]) x[[at[k]]] else NA)
      }, 0)
    } else if (nrow(figures) >= at[k]) {
      figures[at[k], ]
    } else {
      rep(NA_real_, length(kept))
    }
    given <- !is.na(v)
    wanted <- if (k == 1L) any(v[given] > 0) else any(given) || identical(metric, "financing")
    if (!wanted) return(NULL)
    col <- if (k == 1L) rep(NA_integer_, length(res)) else rep(NA_real_, length(res))
    v[!given] <- 0
    col[ok] <- if (k == 1L) as.integer(v) else v
    col
  })
  names(extras) <- sweep_extra_names
  c(stats, extras[!vapply(extras, is.null, NA)])
}

# Best first; ties keep the grid's order, NA last. With `feasible` (the
# rows that meet the constraints), the rows that do not come after all those
# that do, so that the first row is never one of them unless all are.
sweep_order <- function(x, metric, feasible = NULL) {
  key <- if (metric %in% c(stat_lower_better, sweep_extra_metrics)) x else -x
  if (is.null(feasible)) return(order(key, seq_along(key), na.last = TRUE))
  order(!feasible, key, seq_along(key), na.last = TRUE)
}
