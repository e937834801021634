# The print, summary and plot methods of a sweep.

#' Print, summarise and plot a parameter sweep
#'
#' `print()` shows the size of the sweep and its best rows. `summary()`
#' gives the best parameter set, the spread of the metric over all sets
#' and, for each parameter, the metric's median and best value at each of
#' its values, which shows how sensitive the result is to it. `plot()`
#' draws the metric against one parameter as a line, or against two as a
#' heat map (brighter is better); other parameters are folded in by taking
#' the best value of the metric at each point, as the title says.
#'
#' @param x,object A [sweep_backtest()] result (for
#'   `print.summary.vostrel_sweep()`, its summary).
#' @param n The number of rows to show.
#' @param params For `plot()`, one or two parameter names; by default the
#'   first two parameters that take more than one value.
#' @param metric For `plot()`, the statistic to show; by default the one the
#'   sweep was sorted by.
#' @param col Colours of the heat map, from worst to best.
#' @param ... Passed on to [graphics::plot()] or [graphics::image()] by
#'   `plot()`; unused otherwise.
#' @return `print()` and `plot()` return `x` invisibly (`plot()` with the
#'   attribute `"plot_data"`: the values and the metric it drew, and its
#'   title). `summary()` returns
#'   an object of class `summary.vostrel_sweep`: a list with `best` (the
#'   best row), `metric`, `spread` (quantiles of the metric), `by_parameter`
#'   (a list of data frames, one per parameter with more than one value:
#'   its values, the number of sets, the median and the best metric),
#'   `sets`, `failed` and `n`.
#' @name sweep-methods
#' @examplesIf requireNamespace("future.apply", quietly = TRUE) && requireNamespace("progressr", quietly = TRUE)
#' above_average <- function(ohlc, n = 20) {
#'   avg <- stats::filter(ohlc$Close, rep(1 / n, n), sides = 1)
#'   as.numeric(!is.na(avg) & ohlc$Close > avg)
#' }
#' sw <- sweep_backtest(aapl, above_average,
#'                      list(n = c(10, 20, 50), profit_target = c(0.05, 0.1, NA)))
#' print(sw, n = 3)
#' summary(sw)
#' plot(sw)
#' plot(sw, params = "n", metric = "total_return")
NULL

#' @rdname sweep-methods
#' @export
print.vostrel_sweep <- function(x, n = 10L, ...) {
  metric <- attr(x, "metric")
  params <- attr(x, "parameters")
  failed <- if ("error" %in% names(x)) sum(!is.na(x$error)) else 0L
  cat(sprintf("<vostrel sweep> %d parameter set%s over %d bars, %s\n",
              nrow(x), if (nrow(x) == 1L) "" else "s", attr(x, "n"), sweep_order_text(x)))
  if (failed) cat(sprintf("  %d set%s failed (see the column `error`)\n", failed,
                          if (failed == 1L) "" else "s"))
  if (!is.null(x$feasible)) {
    cat(sprintf("  %d of %d sets meet the constraints (column `feasible`)\n", sum(x$feasible),
                nrow(x)))
  }
  show <- intersect(unique(c(params, metric, "feasible", "trades", "total_return",
                             "max_drawdown", "sharpe")), names(x))
  top <- as.data.frame(unclass(x)[show], stringsAsFactors = FALSE,
                       row.names = row.names(x))[seq_len(min(n, nrow(x))), , drop = FALSE]
  print(top, digits = 4)
  if (nrow(x) > n) cat(sprintf("  ... and %d more\n", nrow(x) - n))
  invisible(x)
}

#' @rdname sweep-methods
#' @export
summary.vostrel_sweep <- function(object, ...) {
  metric <- attr(object, "metric")
  params <- attr(object, "parameters")
  m <- object[[metric]]
  lower <- metric %in% stat_lower_better
  best_of <- function(v) sweep_best(v, lower)
  by_parameter <- list()
  for (p in params) {
    v <- object[[p]]
    if (is.list(v)) next
    key <- sweep_key(v)
    if (length(unique(key)) < 2L) next
    first <- !duplicated(key)
    vals <- v[first]
    o <- order(vals)
    rows <- lapply(key[first][o], function(k) m[key == k])
    d <- data.frame(value = vals[o], sets = lengths(rows),
                    median = vapply(rows, function(r) stats::median(r, na.rm = TRUE), 1),
                    best = vapply(rows, best_of, 1))
    names(d)[1L] <- p
    by_parameter[[p]] <- d
  }
  failed <- if ("error" %in% names(object)) sum(!is.na(object$error)) else 0L
  # The best row by the metric, not the first: rows a user selected or
  # reordered need not be sorted any more.
  best <- utils::head(sweep_order(m, metric, object$feasible), 1L)
  structure(
    list(best = as.data.frame(unclass(object), stringsAsFactors = FALSE,
                              row.names = row.names(object))[best, , drop = FALSE],
         metric = metric,
         spread = stats::quantile(m, c(0, 0.25, 0.5, 0.75, 1), na.rm = TRUE, names = TRUE),
         by_parameter = by_parameter, sets = nrow(object), failed = failed,
         n = attr(object, "n")),
    class = "summary.vostrel_sweep"
  )
}

#' @rdname sweep-methods
#' @export
print.summary.vostrel_sweep <- function(x, ...) {
  cat(sprintf("Sweep of %d parameter sets over %d bars, by %s (%s)\n", x$sets, x$n,
              x$metric, direction_text(x$metric)))
  if (x$failed) cat(sprintf("%d sets failed\n", x$failed))
  if (!nrow(x$best)) {
    cat("\nNo parameter sets.\n")
    return(invisible(x))
  }
  cat("\nBest set (row ", row.names(x$best), " of the grid):\n", sep = "")
  print(x$best[setdiff(names(x$best), "error")], digits = 4, row.names = FALSE)
  cat(sprintf("\nSpread of %s over the sets:\n", x$metric))
  print(x$spread, digits = 4)
  for (p in names(x$by_parameter)) {
    cat(sprintf("\n%s by %s:\n", x$metric, p))
    print(x$by_parameter[[p]], digits = 4, row.names = FALSE)
  }
  invisible(x)
}

#' @rdname sweep-methods
#' @export
plot.vostrel_sweep <- function(x, params = NULL, metric = attr(x, "metric"),
                               col = grDevices::hcl.colors(32, "viridis"), ...) {
  call <- current_call()
  all_params <- attr(x, "parameters")
  varying <- all_params[vapply(all_params, function(p) {
    v <- x[[p]]
    !is.list(v) && length(unique(sweep_key(v))) > 1L
  }, logical(1))]
  if (is.null(params)) params <- utils::head(if (length(varying)) varying else all_params, 2L)
  if (!is.character(params) || !length(params) || length(params) > 2L ||
      !all(params %in% all_params)) {
    abort_argument("params", sprintf("one or two of the parameters (%s)",
                                     paste0("\"", all_params, "\"", collapse = ", ")),
                   describe(params), call)
  }
  metric <- sweep_check_metric(metric, call,
                               c(stat_names, intersect(sweep_objective_column, names(x))))
  m <- x[[metric]]
  lower <- metric %in% stat_lower_better
  best_of <- function(v) sweep_best(v, lower)
  # Each point shows the best of the sets that share its values; the title
  # says so, and over which parameters, so the figure is not read as a
  # slice at fixed values of the others.
  others <- setdiff(varying, params)
  folded <- if (length(others)) {
    sprintf("best over the other parameters (%s)", paste(others, collapse = ", "))
  }
  axis_values <- function(p) {
    v <- x[[p]]
    u <- unique(v)
    u[order(u, na.last = TRUE)]
  }
  if (!any(is.finite(m))) {
    # No rows left (a selection of none) or no value of the metric: an
    # empty panel that says so, rather than the warnings of an empty plot.
    main <- sprintf("%s by %s", metric, paste(params, collapse = " and "))
    plot_empty(main, if (nrow(x)) sprintf("no value of %s", metric) else "no parameter sets")
    return(plot_result(x, list(type = "empty", params = params, main = main)))
  }
  if (length(params) == 1L) {
    u <- axis_values(params)
    y <- vapply(seq_along(u), function(k) best_of(m[sweep_same(x[[params]], u[k])]), 1)
    # Numbers on a numeric axis; other values, and numbers with NA (a
    # level switched off), one step apart in order.
    scaled <- is.numeric(u) && !anyNA(u)
    at <- if (scaled) u else seq_along(u)
    main <- plot_wrap_title(paste(c(sprintf("%s by %s", metric, params), folded),
                                  collapse = "\n"))
    old <- graphics::par(mar = sweep_plot_margin(main, 4.5))
    on.exit(graphics::par(old))
    graphics::plot(at, y, type = "b", xlab = params, ylab = metric,
                   xaxt = if (scaled) "s" else "n", main = main, ...)
    if (!scaled) graphics::axis(1, at = at, labels = sweep_value_labels(u))
    data <- list(type = "line", params = params, values = u, metric = y, main = main,
                 title = sweep_title_extent(main))
  } else {
    ux <- axis_values(params[1L])
    uy <- axis_values(params[2L])
    z <- matrix(NA_real_, length(ux), length(uy))
    for (i in seq_along(ux)) {
      xi <- sweep_same(x[[params[1L]]], ux[i])
      for (j in seq_along(uy)) {
        z[i, j] <- best_of(m[xi & sweep_same(x[[params[2L]]], uy[j])])
      }
    }
    # image() puts larger values on the brighter end of `col`; for a metric
    # where lower is better the scale is turned round.
    zz <- if (lower) -z else z
    main <- plot_wrap_title(paste(c(sprintf("%s by %s and %s (brighter is better)", metric,
                                            params[1L], params[2L]), folded), collapse = "\n"))
    xl <- sweep_value_labels(ux)
    yl <- sweep_value_labels(uy)
    # Every value labelled, NA (a level switched off) included: mtext()
    # draws each label, where axis() drops those it finds crowded; the
    # labels shrink until they fit between their neighbours.
    cex_y <- sweep_label_cex(yl, length(uy), "y")
    cex_x <- sweep_label_cex(xl, length(ux), "x")
    left <- 1.2 + max(graphics::strwidth(yl, units = "inches", cex = cex_y)) /
      graphics::par("csi") + 1.5
    old <- graphics::par(mar = sweep_plot_margin(main, left))
    on.exit(graphics::par(old))
    graphics::image(seq_along(ux), seq_along(uy), zz, col = col, xaxt = "n", yaxt = "n",
                    xlab = "", ylab = "", main = main, ...)
    graphics::mtext(xl, side = 1, at = seq_along(ux), line = 0.5, cex = cex_x)
    graphics::mtext(yl, side = 2, at = seq_along(uy), line = 0.5, las = 1, adj = 1, cex = cex_y)
    graphics::mtext(params[1L], side = 1, line = 2.5)
    graphics::mtext(params[2L], side = 2, line = left - 1.2)
    data <- list(type = "heatmap", params = params, x = ux, y = uy, metric = z, main = main,
                 labels = list(x = sweep_label_extent(xl, seq_along(ux), cex_x, "x"),
                               y = sweep_label_extent(yl, seq_along(uy), cex_y, "y")),
                 title = sweep_title_extent(main))
    if (length(ux) * length(uy) <= 150L) {
      # Dark labels on the bright half of the scale, light ones on the rest.
      r <- range(zz, finite = TRUE)
      bright <- if (diff(r) > 0) (zz - r[1L]) / diff(r) > 0.5 else TRUE
      graphics::text(rep(seq_along(ux), length(uy)), rep(seq_along(uy), each = length(ux)),
                     labels = ifelse(is.na(z), "", formatC(z, digits = 2, format = "g")),
                     col = ifelse(bright, "black", "white"), cex = 0.7)
    }
  }
  plot_result(x, data)
}

# The values of a parameter as axis labels: numbers as they print, NA as
# "NA" (a level switched off).
sweep_value_labels <- function(u) {
  out <- vapply(u, function(v) if (is.na(v)) "NA" else format(v), "")
  unname(out)
}

# The margins of a sweep's plot: the lines the title takes on top.
sweep_plot_margin <- function(main, left) {
  lines <- length(strsplit(main, "\n")[[1L]])
  c(4, left, 1 + 1.3 * lines, 1)
}

# The size of labels `labels` at `k` evenly spaced positions along the x
# or y side of a plot of the current device's size (before the plot is
# drawn: the plot region is estimated from the device less the margins),
# shrunk from 1 until each fits beside its neighbours.
sweep_label_cex <- function(labels, k, along) {
  din <- graphics::par("din")
  room <- (if (along == "x") din[1L] * 0.75 else din[2L] * 0.6) / max(k, 1)
  size <- function(cex) {
    if (along == "x") max(graphics::strwidth(labels, units = "inches", cex = cex)) * 1.1 else
      max(graphics::strheight(labels, units = "inches", cex = cex)) * 1.5
  }
  cex <- 1
  while (cex > 0.4 && size(cex) > room) cex <- cex - 0.05
  cex
}

# What the labels drawn take on the device, for checks: their size along
# the axis, the distance between their centres and the width of the widest
# (inches) and whether they fit the margin.
sweep_label_extent <- function(labels, at, cex, along) {
  usr <- graphics::par("usr")
  pin <- graphics::par("pin")
  per <- if (along == "x") pin[1L] / diff(usr[1:2]) else pin[2L] / diff(usr[3:4])
  size <- if (along == "x") graphics::strwidth(labels, units = "inches", cex = cex) else
    graphics::strheight(labels, units = "inches", cex = cex)
  list(labels = labels, size = size, spacing = if (length(at) > 1L) min(diff(at)) * per else Inf,
       width = max(graphics::strwidth(labels, units = "inches", cex = cex)),
       margin = graphics::par("mai")[if (along == "x") 1L else 2L],
       line = graphics::par("csi"))
}

# The width of the widest line of the title and the width of the device,
# in inches.
sweep_title_extent <- function(main) {
  lines <- strsplit(main, "\n")[[1L]]
  list(width = max(graphics::strwidth(lines, units = "inches", cex = graphics::par("cex.main"),
                                      font = 2)),
       device = graphics::par("din")[1L], lines = length(lines))
}

# How the rows of sweep `x` are ordered, for its print and report: "sorted
# by" only while they still are (a selection can reorder them).
sweep_order_text <- function(x) {
  metric <- attr(x, "metric")
  sorted <- identical(sweep_order(x[[metric]], metric, x$feasible), seq_len(nrow(x)))
  sprintf("%s %s (%s)", if (sorted) "sorted by" else "rows in the order selected; metric",
          metric, direction_text(metric))
}

# The best value of a metric among `v`, NA when there is none.
sweep_best <- function(v, lower) {
  v <- v[!is.na(v)]
  if (!length(v)) NA_real_ else if (lower) min(v) else max(v)
}

# Which elements of `v` equal the value `u` (NA matching NA).
sweep_same <- function(v, u) {
  if (is.na(u)) is.na(v) else !is.na(v) & v == u
}

#' @rdname sweep-methods
#' @param i,j Rows and columns, as for a data frame.
#' @param drop As for a data frame.
#' @details Rows and columns of a sweep are selected as from a data frame
#'   (`sw[1:5, ]`, `head(sw)`, `sw[sw$trades > 10, ]`). The result stays a
#'   sweep, with its methods, as long as it keeps the parameter columns and
#'   the metric it is sorted by; otherwise it is a plain data frame.
#' @export
`[.vostrel_sweep` <- function(x, i, j, drop) {
  keep <- attributes(x)[c("metric", "parameters", "n", "call")]
  out <- NextMethod()
  if (!is.data.frame(out)) return(out)
  needed <- c(keep$parameters, keep$metric)
  if (all(needed %in% names(out))) {
    for (a in names(keep)) attr(out, a) <- keep[[a]]
    class(out) <- c("vostrel_sweep", "data.frame")
  } else {
    for (a in names(keep)) attr(out, a) <- NULL
    class(out) <- "data.frame"
  }
  out
}
