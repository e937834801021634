#' Walk-forward test of a parameter sweep
#'
#' Tests whether parameters chosen on past data hold up on the data that
#' follows. The bars are cut into rolling windows: in each, a
#' [sweep_backtest()] over `train` bars picks the best row of `grid` by
#' `metric`, and the strategy then trades the next `test` bars with those
#' parameters. The test stretches follow each other without gap or overlap
#' and are stitched into one out-of-sample backtest.
#'
#' Window k trains on bars `(k - 1) * test + 1` to `(k - 1) * test + train`
#' and tests on the `test` bars after them; the windows move on by `test`
#' bars until the data ends, and the last test stretch is cut at the last
#' bar. In a test stretch the strategy runs on the training bars and the
#' test bars together, so that its indicator has the training bars to warm
#' up on, but it may only hold a position from the close of the last
#' training bar on: earlier bars are set flat, and a trade still open at
#' the end of the stretch is closed at its last close. Each stretch is
#' therefore traded only with parameters chosen before it began. A window
#' in which no parameter set has a value of `metric` (for example no set
#' traded) stays flat.
#'
#' The sweeps run on the \pkg{future} framework, as in [sweep_backtest()]:
#' set a [future::plan()] to spread each window's sweep over local cores or
#' a cluster.
#'
#' @inheritParams sweep_backtest
#' @param train The number of bars each sweep is fitted on (at least 2).
#' @param test The number of bars traded out of sample after each training
#'   stretch (at least 1).
#' @param metric The column of [backtest_stats()] by which the best row is
#'   chosen in each window (highest value, or lowest for `max_drawdown` and
#'   `annual_volatility`).
#' @param ... Level arguments of [backtest()] that are the same for every
#'   row, as in [sweep_backtest()].
#' @return An object of class `vostrel_walk_forward`, a list with
#'   \describe{
#'   \item{`windows`}{a data frame, one row per window: `window`,
#'     `train_start`, `train_end`, `test_start`, `test_end` (bars of
#'     `ohlc`; with their times in `test_from` and `test_to` when the bars
#'     have times), `grid_row` (the chosen row of `grid`), the chosen
#'     parameters, `in_sample` (the metric of the chosen row on its
#'     training bars) and `out_of_sample` (the metric of the test stretch
#'     alone).}
#'   \item{`backtest`}{the stitched out-of-sample backtest, a
#'     [backtest()] result over the bars from the last bar of the first
#'     training stretch to the end (its first bar, where the first position
#'     can be taken, earns nothing). Its trades carry a column `Window`;
#'     their `Entry` and `Exit` count bars from that first bar, which is bar
#'     `first_bar` of `ohlc`.}
#'   \item{`first_bar`}{the bar of `ohlc` on which `backtest` starts.}
#'   \item{`sweeps`}{the sweep of each window.}
#'   \item{`metric`, `train`, `test`, `n`, `call`}{the metric, the window
#'     lengths, the number of bars of `ohlc` and the call.}
#'   }
#' @seealso [print()][print.vostrel_walk_forward()],
#'   [summary()][summary.vostrel_walk_forward()] and
#'   [plot()][plot.vostrel_walk_forward()]; [backtest_stats()] for the
#'   statistics of the stitched backtest.
#' @export
#' @examplesIf requireNamespace("future.apply", quietly = TRUE) && requireNamespace("progressr", quietly = TRUE)
#' above_average <- function(ohlc, n = 20) {
#'   avg <- stats::filter(ohlc$Close, rep(1 / n, n), sides = 1)
#'   as.numeric(!is.na(avg) & ohlc$Close > avg)
#' }
#' wf <- walk_forward(aapl, above_average,
#'                    list(n = c(10, 20, 50), stop_loss = c(0.03, NA)),
#'                    train = 500, test = 125)
#' wf
#' summary(wf)
#' plot(wf)
#' backtest_stats(wf$backtest)
walk_forward <- function(ohlc, strategy, grid, train, test, metric = "sharpe", ...,
                         chunk_size = NULL) {
  call <- match.call()
  here <- sys.call()
  sweep_require(here)
  bars <- ohlc_bars(ohlc, "ohlc", here)
  n <- bars$n
  spec <- sweep_spec(strategy, grid, list(...), metric, here)
  train <- check_whole(train, "train", lower = 2, call = here)
  test <- check_whole(test, "test", lower = 1, call = here)
  if (!is.null(chunk_size)) chunk_size <- check_whole(chunk_size, "chunk_size", lower = 1, call = here)
  if (train >= n) {
    abort_argument("train", sprintf("fewer bars than `ohlc` has (%d), to leave bars to test on", n),
                   format(train), here)
  }
  if (train + test > n) {
    abort_argument("test", sprintf(
      "at most the bars of `ohlc` after the first training stretch (%d = %d - `train`)",
      n - train, n), format(test), here)
  }
  if ("relative" %in% spec$level_cols && length(unique(spec$grid$relative)) > 1L) {
    abort_argument("grid", "one value of `relative` for all rows, so that the windows can be stitched",
                   "a grid with both", here)
  }
  # The windows: training stretch [ts, te], test stretch [te + 1, xe].
  ts <- seq.int(1L, n - train, by = test)
  te <- ts + train - 1L
  xe <- pmin(te + test, n)

  sweeps <- vector("list", length(ts))
  pieces <- vector("list", length(ts))
  chosen <- integer(length(ts))
  in_sample <- rep(NA_real_, length(ts))
  for (k in seq_along(ts)) {
    label <- sprintf("window %d (training bars %d to %d)", k, ts[k], te[k])
    sub <- walk_rows(ohlc, ts[k]:te[k])
    sw <- walk_in_window(label, {
      sub_bars <- ohlc_bars(sub, "ohlc", here)
      res <- sweep_run(sub, sub_bars, spec, chunk_size)
      sweep_result(spec, res, sub_bars$n, call, here)
    })
    sweeps[[k]] <- sw
    best <- sw[[spec$metric]][1L]
    if (is.na(best)) {
      chosen[k] <- NA_integer_
    } else {
      chosen[k] <- as.integer(row.names(sw)[1L])
      in_sample[k] <- best
    }
    pieces[[k]] <- walk_in_window(sprintf("window %d (test bars %d to %d)", k, te[k] + 1L, xe[k]),
                                  walk_test(ohlc, spec, chosen[k], ts[k], te[k], xe[k], k))
  }

  relative <- if ("relative" %in% spec$level_cols) spec$grid$relative[1L] else
    spec$dots$relative %||% TRUE
  first <- te[1L]
  span <- first:n
  bt <- walk_stitch(pieces, bars, span, relative, first, call)
  out_of_sample <- vapply(seq_along(ts), function(k) {
    one <- walk_stitch(pieces[k], bars, te[k]:xe[k], relative, te[k], call)
    backtest_stats(one)[[spec$metric]]
  }, 1)

  params <- names(spec$grid)
  windows <- data.frame(window = seq_along(ts), train_start = ts, train_end = te,
                        test_start = te + 1L, test_end = xe)
  if (!is.null(bars$index)) {
    windows$test_from <- bars$index[te + 1L]
    windows$test_to <- bars$index[xe]
  }
  windows$grid_row <- chosen
  for (p in params) windows[[p]] <- spec$grid[[p]][chosen]
  windows$in_sample <- in_sample
  windows$out_of_sample <- out_of_sample

  structure(
    list(windows = windows, backtest = bt, first_bar = first, sweeps = sweeps,
         metric = spec$metric, parameters = params, train = train, test = test, n = n,
         call = call),
    class = "vostrel_walk_forward"
  )
}

# The bars `rows` of `ohlc`, in its own shape.
walk_rows <- function(ohlc, rows) {
  ohlc[rows, , drop = FALSE]
}

# Evaluates `expr`, naming the window in its warnings and errors.
walk_in_window <- function(label, expr) {
  withCallingHandlers(
    expr,
    warning = function(w) {
      warning(sprintf("In walk-forward %s: %s", label, conditionMessage(w)), call. = FALSE)
      invokeRestart("muffleWarning")
    },
    error = function(e) {
      stop(structure(
        class = c("vostrel_error_walk_forward", "error", "condition"),
        list(message = sprintf("In walk-forward %s: %s", label, conditionMessage(e)),
             call = conditionCall(e), parent = e)
      ))
    }
  )
}

# The test stretch of one window: the strategy with the parameters of grid
# row `row` (NA: none, stay flat) on bars ts to xe, flat before bar te, the
# last training bar. Returns the returns and trades of bars te to xe, the
# trades' bars counted from te.
walk_test <- function(ohlc, spec, row, ts, te, xe, k) {
  sub <- walk_rows(ohlc, ts:xe)
  bars <- ohlc_bars(sub, "ohlc", quote(walk_forward()))
  m <- bars$n
  keep <- (te - ts + 1L):m
  if (is.na(row)) {
    ind <- double(m)
    levels <- spec$dots
  } else {
    params <- sweep_row(spec$grid, spec$param_cols, row)
    s <- sweep_with_seed(row, sweep_call_strategy(spec, sub, params))
    ind <- backtest_indicator(s$indicator, m, quote(backtest()))
    levels <- c(spec$dots, s$levels, sweep_row(spec$grid, spec$level_cols, row))
  }
  ind[seq_len(keep[1L] - 1L)] <- 0
  # Per-bar levels from the strategy cover the bars ts to xe like the
  # indicator; anything else goes to backtest() as it is.
  bt <- do.call(backtest, c(list(sub, ind), levels))
  tr <- bt$trades
  tr <- tr[tr$Entry >= keep[1L], , drop = FALSE]
  shift <- keep[1L] - 1L
  tr$Entry <- tr$Entry - shift
  tr$Exit <- tr$Exit - shift
  tr$Window <- rep(k, nrow(tr))
  list(returns = bt$returns[keep], trades = tr)
}

# The pieces of test stretches as one backtest over the bars `span` of
# `bars`; piece k's returns start with the bar before its test stretch,
# which earns nothing and is dropped for all but the first piece.
walk_stitch <- function(pieces, bars, span, relative, first, call) {
  offsets <- 0L
  returns <- pieces[[1L]]$returns
  trades <- list(pieces[[1L]]$trades)
  for (k in seq_along(pieces)[-1L]) {
    offset <- length(returns) - 1L
    returns <- c(returns, pieces[[k]]$returns[-1L])
    tr <- pieces[[k]]$trades
    tr$Entry <- tr$Entry + offset
    tr$Exit <- tr$Exit + offset
    trades[[k]] <- tr
  }
  trades <- do.call(rbind, trades)
  row.names(trades) <- NULL
  curve <- backtest_equity(returns, relative)
  index <- if (is.null(bars$index)) NULL else bars$index[span]
  structure(
    list(trades = trades, returns = returns, equity = curve$equity,
         drawdown = curve$drawdown,
         index = index, relative = relative,
         periods_per_year = backtest_periods_per_year(index), n = length(returns),
         call = call),
    class = "vostrel_backtest"
  )
}

#' Print, summarise and plot a walk-forward test
#'
#' `print()` shows the windows with their chosen parameters and the metric
#' in and out of sample, then the stitched out-of-sample backtest.
#' `summary()` adds the [backtest_stats()] of the stitched backtest and
#' compares the metric in and out of sample. `plot()` draws the
#' out-of-sample equity curve with the windows' boundaries and, below it,
#' the metric of each window in and out of sample.
#'
#' @param x,object A [walk_forward()] result (for
#'   `print.summary.vostrel_walk_forward()`, its summary).
#' @param ... Passed on to [graphics::plot()] by `plot()`; unused
#'   otherwise.
#' @return `print()` and `plot()` return `x` invisibly. `summary()` returns
#'   an object of class `summary.vostrel_walk_forward`: a list with
#'   `windows`, `stats` (the [backtest_stats()] of the stitched backtest),
#'   `metric`, `in_sample` and `out_of_sample` (the windows' mean metric),
#'   `changes` (how often the chosen row changed from one window to the
#'   next), `train` and `test`.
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
  cat(sprintf("<vostrel walk-forward> %d windows of %d training and %d test bars, chosen by %s\n",
              nrow(x$windows), x$train, x$test, x$metric))
  print(walk_window_table(x), digits = 4, row.names = FALSE)
  cat("Out of sample: ")
  print(x$backtest)
  invisible(x)
}

#' @rdname walk-forward-methods
#' @export
summary.vostrel_walk_forward <- function(object, ...) {
  rows <- object$windows$grid_row
  changes <- sum(rows[-1L] != rows[-length(rows)], na.rm = TRUE)
  structure(
    list(windows = walk_window_table(object), stats = backtest_stats(object$backtest),
         metric = object$metric,
         in_sample = mean(object$windows$in_sample, na.rm = TRUE),
         out_of_sample = mean(object$windows$out_of_sample, na.rm = TRUE),
         changes = changes, train = object$train, test = object$test),
    class = "summary.vostrel_walk_forward"
  )
}

#' @rdname walk-forward-methods
#' @export
print.summary.vostrel_walk_forward <- function(x, ...) {
  k <- nrow(x$windows)
  cat(sprintf("Walk-forward test: %d windows of %d training and %d test bars, chosen by %s\n",
              k, x$train, x$test, x$metric))
  cat(sprintf("The chosen parameters changed %d time%s in %d windows.\n", x$changes,
              if (x$changes == 1L) "" else "s", k))
  cat(sprintf("Mean %s per window: %s in sample, %s out of sample\n\n", x$metric,
              format(x$in_sample, digits = 4), format(x$out_of_sample, digits = 4)))
  print(x$windows, digits = 4, row.names = FALSE)
  cat("\nOut-of-sample statistics:\n")
  print(x$stats, digits = 4, row.names = FALSE)
  invisible(x)
}

#' @rdname walk-forward-methods
#' @export
plot.vostrel_walk_forward <- function(x, ...) {
  bt <- x$backtest
  w <- x$windows
  old <- graphics::par(mfrow = c(2L, 1L), mar = c(3, 4, 2, 1))
  on.exit(graphics::par(old))
  t <- if (is.null(bt$index)) seq_len(bt$n) + x$first_bar - 1L else bt$index
  graphics::plot(t, bt$equity, type = "l", xlab = "", ylab = "equity",
                 main = "Out-of-sample equity", ...)
  starts <- w$test_start - x$first_bar + 1L
  graphics::abline(v = t[starts], col = "grey70", lty = 3)
  y <- rbind(w$in_sample, w$out_of_sample)
  ok <- is.finite(y)
  graphics::barplot(y, beside = TRUE, names.arg = w$window, col = c("grey70", "grey30"),
                    ylab = x$metric, main = sprintf("%s per window", x$metric),
                    ylim = range(c(0, y[ok])))
  graphics::legend("topright", legend = c("in sample", "out of sample"),
                   fill = c("grey70", "grey30"), bty = "n", cex = 0.8)
  invisible(x)
}
