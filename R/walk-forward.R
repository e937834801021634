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
#' bar. A last stretch of fewer than half of `test` bars is too short to
#' judge a choice by: it is merged into the window before it, whose test
#' stretch then runs to the last bar (up to one and a half times `test`).
#' In a test stretch the strategy runs on the training bars and the test
#' bars together, so that its indicator has the training bars to warm
#' up on, but it may only hold a position from the close of the last
#' training bar on: earlier bars are set flat, and a trade still open at
#' the end of the stretch is closed at its last close. Each stretch is
#' therefore traded only with parameters chosen before it began.
#'
#' With `anchored = TRUE` every window trains from the first bar: window k
#' trains on bars 1 to `(k - 1) * test + train`, a stretch that grows by
#' `test` bars from one window to the next, and tests on the same bars as
#' the rolling windows do.
#'
#' A window chooses only among the sets that meet `constraints`, by
#' `metric`. A window in which no set qualifies (every set fails a
#' constraint, or none has a value of `metric`, for example because none
#' traded) chooses none: its test stretch stays flat, without trades, and a
#' warning of class `vostrel_warning_flat_window` names the window (its
#' field `window` holds its number).
#'
#' The sweeps run on the \pkg{future} framework, as in [sweep_backtest()]:
#' set a [future::plan()] to spread each window's sweep over local cores or
#' a cluster.
#'
#' @inheritParams sweep_backtest
#' @param ohlc Bar prices, as for [backtest()], or a universe of instruments
#'   as for [sweep_backtest()]. It is passed to `strategy` as it is (each
#'   window's bars in the same shape).
#' @param train The number of bars each sweep is fitted on (at least 2);
#'   with `anchored = TRUE`, the bars of the first window's sweep.
#' @param test The number of bars traded out of sample after each training
#'   stretch (at least 1).
#' @param metric What the best row of each window is chosen by: a column of
#'   [backtest_stats()] (highest value, or lowest for the statistics where
#'   lower is better, such as `max_drawdown`; see [backtest_stats()]), or
#'   an objective function of the statistics, as in [sweep_backtest()]
#'   (highest value).
#' @param anchored `FALSE` for rolling windows of `train` bars; `TRUE` for
#'   training stretches that all start at the first bar and grow (see
#'   Details).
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
#'     can be taken, earns nothing). Its `cancelled` sums the entry orders
#'     the test stretches cancelled, and where a rate accrues financing its
#'     `financing` sums what they paid on their bars. Its trades carry a column `Window`;
#'     their `Entry` and `Exit` count bars from that first bar, which is bar
#'     `first_bar` of `ohlc`. With `scaling = "adjust"` it has the test
#'     stretches' `fills`, their `Bar` counted as `Entry` and their `Trade`
#'     the row of the stitched trades. On a universe (a named list of bars, as in
#'     [sweep_backtest()]) the windows count the times of the union of the
#'     instruments' times, each test stretch is a [backtest_portfolio()]
#'     run, the trades (and fills) carry their `Symbol` and `Entry` and
#'     `Exit` (and the fills' `Bar`) count those times, and there is no
#'     benchmark.}
#'   \item{`first_bar`}{the bar of `ohlc` on which `backtest` starts.}
#'   \item{`sweeps`}{the sweep of each window.}
#'   \item{`metric`, `objective`, `constraints`, `anchored`, `train`,
#'     `test`, `n`, `call`}{the metric (`"objective"` for an objective
#'     function), the objective function (or `NULL`), the constraints, the
#'     kind of windows, the window lengths, the number of bars of `ohlc` and
#'     the call.}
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
#'
#' # Training from the first bar on, choosing among the sets that traded at
#' # least 10 times in their training stretch.
#' anchored <- walk_forward(aapl, above_average, list(n = c(10, 20, 50)),
#'                          train = 500, test = 250, anchored = TRUE,
#'                          constraints = list(trades = c(min = 10)))
#' anchored$windows[c("window", "train_start", "train_end", "n")]
walk_forward <- function(ohlc, strategy, grid, train, test, metric = "sharpe", ...,
                         constraints = NULL, anchored = FALSE, chunk_size = NULL,
                         check_bars = TRUE, periods_per_year = NULL) {
  matched <- match.call()
  call <- current_call()
  sweep_require(call)
  spec <- sweep_spec(strategy, grid, list(...), metric, call, constraints)
  anchored <- check_flag(anchored, "anchored", call = call)
  spec$portfolio <- portfolio_is_universe(ohlc)
  bars <- sweep_read_bars(ohlc, spec, check_bars, call)
  n <- bars$n
  train <- check_whole(train, "train", lower = 2, call = call)
  test <- check_whole(test, "test", lower = 1, call = call)
  if (!is.null(chunk_size)) chunk_size <- check_whole(chunk_size, "chunk_size", lower = 1, call = call)
  walk_check_lengths(train, test, n, call)
  periods <- backtest_periods(periods_per_year, bars$index, call)
  relative <- walk_setting(spec, "relative", call)
  capital <- walk_setting(spec, "capital", call)
  windows <- walk_windows(n, train, test, anchored)

  sweeps <- vector("list", nrow(windows))
  pieces <- vector("list", nrow(windows))
  chosen <- integer(nrow(windows))
  in_sample <- rep(NA_real_, nrow(windows))
  # One progress bar over the rows of every window's sweep.
  progress <- progressr::progressor(steps = nrow(windows) * nrow(spec$grid))
  for (k in seq_len(nrow(windows))) {
    w <- windows[k, ]
    sw <- walk_train(ohlc, bars, spec, w, chunk_size, periods, matched, call, progress)
    sweeps[[k]] <- sw
    # The sweep is sorted: its first row is the best set that qualifies,
    # if any does.
    best <- sw[[spec$metric]][1L]
    if (is.na(best) || isFALSE(sw$feasible[1L])) {
      chosen[k] <- NA_integer_
      walk_warn_flat(w, spec, call)
    } else {
      chosen[k] <- as.integer(row.names(sw)[1L])
      in_sample[k] <- best
    }
    pieces[[k]] <- walk_in_window(
      sprintf("window %d (test bars %d to %d)", k, w$test_start, w$test_end),
      walk_test(ohlc, bars, spec, chosen[k], w$train_start, w$train_end, w$test_end, k,
                periods)
    )
  }

  first <- windows$train_end[1L]
  stitch <- function(pieces, span) walk_stitch(pieces, bars, span, relative, capital, periods,
                                               matched)
  bt <- stitch(pieces, first:n)
  out_of_sample <- vapply(seq_len(nrow(windows)), function(k) {
    one <- stitch(pieces[k], windows$train_end[k]:windows$test_end[k])
    sweep_metric_values(spec, backtest_stats(one), call)
  }, 1)

  params <- names(spec$grid)
  if (!is.null(bars$index)) {
    windows$test_from <- bars$index[windows$test_start]
    windows$test_to <- bars$index[windows$test_end]
  }
  windows$grid_row <- chosen
  for (p in params) windows[[p]] <- spec$grid[[p]][chosen]
  windows$in_sample <- in_sample
  windows$out_of_sample <- out_of_sample

  structure(
    list(windows = windows, backtest = bt, first_bar = first, sweeps = sweeps,
         metric = spec$metric, objective = spec$objective, constraints = spec$constraints,
         anchored = anchored, parameters = params, train = train, test = test, n = n,
         call = matched),
    class = "vostrel_walk_forward"
  )
}

# The window lengths must leave at least one window of training and test
# bars in the `n` bars.
walk_check_lengths <- function(train, test, n, call = caller_call()) {
  if (train >= n) {
    abort_argument("train", sprintf("fewer bars than `ohlc` has (%d), to leave bars to test on", n),
                   format(train), call)
  }
  if (train + test > n) {
    abort_argument("test", sprintf(
      "at most the bars of `ohlc` after the first training stretch (%d = %d - `train`)",
      n - train, n), format(test), call)
  }
}

# A setting that every window must share for the stitched backtest to
# take it (the mode of returns, the starting capital): from the grid, from
# `...`, or backtest()'s default.
walk_setting <- function(spec, name, call = caller_call()) {
  if (name %in% spec$level_cols) {
    values <- unique(spec$grid[[name]])
    if (length(values) > 1L) {
      abort_argument("grid", sprintf("one value of `%s` for all rows, so that the windows can be stitched", name),
                     if (is.logical(values)) "a grid with both" else
                       sprintf("a grid with %d of them", length(values)), call)
    }
    return(values[[1L]])
  }
  spec$dots[[name]] %||% backtest_level_defaults()[[name]]
}

# The windows over `n` bars: window k trains on the bars train_start to
# train_end and tests on the bars test_start (the bar after train_end) to
# test_end; the windows move on by `test` bars, the last test stretch is cut
# at the last bar. A last stretch shorter than `walk_min_last` of `test` is
# too short to judge a choice of parameters by: its bars are added to the
# stretch before it instead. `anchored` windows train from bar 1, on the
# same test stretches.
walk_windows <- function(n, train, test, anchored = FALSE) {
  train_start <- seq.int(1L, n - train, by = test)
  k <- length(train_start)
  if (k > 1L && n - (train_start[k] + train - 1L) < walk_min_last * test) {
    train_start <- train_start[-k]
  }
  train_end <- train_start + train - 1L
  test_end <- pmin(train_end + test, n)
  test_end[length(test_end)] <- n
  if (anchored) train_start[] <- 1L
  data.frame(window = seq_along(train_start), train_start = train_start,
             train_end = train_end, test_start = train_end + 1L,
             test_end = test_end)
}

# The warning of a window `w` (a row of walk_windows()) in which no set
# qualifies, so that its test stretch stays flat.
walk_warn_flat <- function(w, spec, call) {
  why <- if (is.null(spec$constraints)) {
    sprintf("no parameter set has a value of %s", spec$metric)
  } else {
    sprintf("no parameter set meets `constraints` and has a value of %s", spec$metric)
  }
  vostrel_warn(sprintf(
    "In walk-forward window %d (training bars %d to %d), %s; its test bars %d to %d stay flat.",
    w$window, w$train_start, w$train_end, why, w$test_start, w$test_end),
    "flat_window", call = call, window = w$window)
}

# The share of `test` below which the last test stretch joins the one
# before it.
walk_min_last <- 0.5

# The sweep of the training stretch of window `w` (a row of walk_windows()).
walk_train <- function(ohlc, bars, spec, w, chunk_size, periods, matched, call,
                       progress = NULL) {
  label <- sprintf("window %d (training bars %d to %d)", w$window, w$train_start, w$train_end)
  sub <- sweep_runner(spec)$rows(ohlc, w$train_start:w$train_end, bars)
  walk_in_window(label, {
    sub_bars <- sweep_runner(spec)$window(sub, w$train_end - w$train_start + 1L, call)
    res <- sweep_run(sub, sub_bars, spec, chunk_size, periods, progress)
    sweep_result(spec, res, sub_bars$n, matched, call)
  })
}

# Evaluates `expr`, naming the window in its warnings and errors; the
# original condition is kept as the new one's `parent`. Warnings name no
# call, errors the call of the original.
walk_in_window <- function(label, expr) {
  withCallingHandlers(
    expr,
    warning = function(w) {
      vostrel_warn(sprintf("In walk-forward %s: %s", label, conditionMessage(w)),
                   "walk_forward", call = NULL, parent = w)
      invokeRestart("muffleWarning")
    },
    error = function(e) {
      vostrel_abort(sprintf("In walk-forward %s: %s", label, conditionMessage(e)),
                    "walk_forward", call = conditionCall(e), parent = e)
    }
  )
}

# The test stretch of one window: the strategy with the parameters of grid
# row `row` (NA: none, stay flat) on the bars train_start to test_end, flat
# before train_end, the last training bar. Returns the returns and trades of
# the bars train_end to test_end, the trades' bars counted from train_end.
# On a universe the bars are the times of the union, and so are the trades'.
walk_test <- function(ohlc, universe, spec, row, train_start, train_end, test_end, k,
                      periods) {
  runner <- sweep_runner(spec)
  sub <- runner$rows(ohlc, train_start:test_end, universe)
  read <- runner$test_bars(sub)
  first <- train_end - train_start + 1L
  keep <- first:read$n
  if (is.na(row)) {
    ind <- runner$flat(read)
    levels <- spec$dots
  } else {
    params <- sweep_row(spec$grid, spec$param_cols, row)
    s <- sweep_with_seed(row, sweep_call_strategy(spec, sub, params))
    ind <- runner$test_indicator(s$indicator, sub, read)
    levels <- c(spec$dots, s$levels, sweep_row(spec$grid, spec$level_cols, row))
  }
  run <- runner$test_run(sub, read, ind, levels, first, periods)
  tr <- run$trades
  kept <- which(tr$Entry >= first)
  tr <- tr[kept, , drop = FALSE]
  tr$Entry <- tr$Entry - (first - 1L)
  tr$Exit <- tr$Exit - (first - 1L)
  tr$Window <- rep(k, nrow(tr))
  # The fills of the positions kept, numbered by their rows here.
  fills <- run$fills
  if (!is.null(fills)) {
    fills <- fills[fills$Trade %in% kept, , drop = FALSE]
    fills$Trade <- match(fills$Trade, kept)
    fills$Bar <- fills$Bar - (first - 1L)
  }
  list(returns = backtest_values(run$returns)[keep], trades = tr, tick_size = walk_tick(levels),
       cancelled = run$cancelled %||% 0L, financing = run$financing, fills = fills)
}

# The tick of a test stretch run with the backtest arguments `levels`.
walk_tick <- function(levels) levels$tick_size %||% backtest_level_defaults()$tick_size

# The tick the stitched `pieces` share: that of the stretches that traded
# (of all of them when none did). Stretches on different ticks share none,
# and the stitched backtest then has a tick of 0.
walk_stitched_tick <- function(pieces) {
  traded <- Filter(function(p) nrow(p$trades) > 0L, pieces)
  ticks <- unique(vapply(if (length(traded)) traded else pieces,
                         function(p) as.double(p$tick_size), 1))
  if (length(ticks) == 1L) ticks else 0
}

# The pieces of test stretches as one backtest over the bars `span` of
# `bars`. Piece k's returns start with the bar before its test stretch,
# the last bar of the piece before: what piece k earns there (the fees of an
# entry at that close) is compounded into that bar's return. The backtest
# keeps the pieces' tick, so that its trades print and plot to the tick,
# and counts the entry orders the pieces cancelled and the financing they
# paid.
walk_stitch <- function(pieces, bars, span, relative, capital, periods, matched) {
  returns <- pieces[[1L]]$returns
  trades <- list(pieces[[1L]]$trades)
  # Scaled windows' fills, their bars and positions numbered as stitched.
  fills <- list(pieces[[1L]]$fills)
  for (k in seq_along(pieces)[-1L]) {
    offset <- length(returns) - 1L
    f <- pieces[[k]]$fills
    if (!is.null(f)) {
      f$Bar <- f$Bar + offset
      f$Trade <- f$Trade + sum(vapply(trades, NROW, 1L))
      fills[k] <- list(f)
    }
    first <- pieces[[k]]$returns[1L]
    returns[offset + 1L] <- if (relative) {
      (1 + returns[offset + 1L]) * (1 + first) - 1
    } else {
      returns[offset + 1L] + first
    }
    returns <- c(returns, pieces[[k]]$returns[-1L])
    tr <- pieces[[k]]$trades
    tr$Entry <- tr$Entry + offset
    tr$Exit <- tr$Exit + offset
    trades[[k]] <- tr
  }
  trades <- do.call(rbind, trades)
  row.names(trades) <- NULL
  index <- if (is.null(bars$index)) NULL else bars$index[span]
  # A universe has no one close to buy and hold.
  bench <- if (isTRUE(bars$portfolio)) NULL else
    benchmark_series(ohlc_close(bars)[span], "buy and hold", relative, capital)
  bt <- new_backtest(trades, returns, index, relative, periods, matched, capital = capital,
                     tick_size = walk_stitched_tick(pieces), fees = sum(trades$Fees),
                     benchmark = bench,
                     cancelled = sum(vapply(pieces, function(p) p$cancelled, 1L)))
  # The financing of the windows whose runs accrued any (a rate above 0).
  financed <- Filter(Negate(is.null), lapply(pieces, function(p) p$financing))
  if (length(financed)) bt$financing <- sum(unlist(financed))
  fills <- Filter(Negate(is.null), fills)
  if (length(fills)) {
    bt$fills <- do.call(rbind, fills)
    row.names(bt$fills) <- NULL
  }
  bt
}
