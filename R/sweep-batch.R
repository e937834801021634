# The native path of a sweep: the rows of one strategy group that share a
# trade list and set every level to one value go to the batch routine in
# one call per piece of level sets, which plays each set through the same
# ledger as backtest() and returns the statistics of backtest_stats()
# without a per-bar vector ever reaching R. The checks of backtest() run
# once per distinct value of each level, not once per row. Rows the batch
# cannot take (a level with one value per trade or per bar, a value that
# fails its check, a fill on a missing price) come back as NULL and are
# played one by one by sweep_group(), which reports their errors as
# backtest() words them.

# The work of one native call per thread, in bars x level sets: about half a
# second (a set costs some 10 ns a bar), whatever the number of bars, so
# that the progress bar moves and a chunk's time is spent in calls of a
# known length.
sweep_batch_work <- 5e7

# Level sets per native call on `n` bars and `threads` threads: at least one
# per thread.
sweep_batch_piece <- function(threads, n) {
  threads * max(1, floor(sweep_batch_work / max(1, n)))
}

# The results of the rows `rows` (a list with NULL for the rows the batch
# leaves to the per-row path), or NULL when the batch takes none of them.
sweep_batch_group <- function(rows, ctx, bars, prep, memo, progress) {
  plan <- sweep_batch_levels(rows, ctx, prep, bars$n)
  if (is.null(plan)) return(NULL)
  cols <- plan$cols
  # A tick too fine for the bars: left to the per-row path, which says so.
  reach <- tick_in_reach(cols$tick_size, tick_price_reach(bars),
                         pmax(abs(cols$stop_loss), abs(cols$stop_trailing),
                              abs(cols$profit_target), 0, na.rm = TRUE))
  plan$bad <- plan$bad | !reach
  out <- vector("list", length(rows))
  key <- ledger_cap_key(cols)
  # Rates need bar times: rows with a rate on bars without them are left to
  # the per-row path, which says so.
  financed <- ledger_financed(cols)
  times <- if (any(financed)) bar_time_seconds(bars$index)
  if (is.null(times)) plan$bad <- plan$bad | financed
  ok <- !plan$bad
  ind <- prep$indicator
  for (k in unique(key[ok])) {
    at <- which(ok & key == k)
    trade_list <- memo[[k]]
    if (is.null(trade_list)) {
      first <- lapply(cols[backtest_cap_args], `[[`, at[1L])
      trade_list <- backtest_trade_list(ind, first)
      assign(k, trade_list, envir = memo)
    }
    trades <- ledger_trade_inputs(trade_list, ind)
    size <- sweep_batch_piece(ctx$threads, bars$n)
    for (piece in split(at, ceiling(seq_along(at) / size))) {
      stats <- sweep_batch_call(bars, trades, cols, piece, ctx, times)
      failed <- stats$failed != 0L
      res <- sweep_batch_rows(stats, ledger_financed(cols)[piece])
      # A fill on a missing price: the row is played alone for its message.
      res[failed] <- list(NULL)
      out[piece] <- res
      progress(amount = sum(!failed))
    }
  }
  out
}

# The statistics of each set, from the columns `stats` of the native call,
# as one plain double vector per set: those of stat_names in their order
# (the integer ones as whole doubles), then the extras (sweep_extra_names;
# the financing NA where the set has no rate, `financed` FALSE), which
# sweep_stat_columns() reads by position. Cheaper
# than a named list per set: this runs on R's one thread while the threads
# of the batch wait.
sweep_batch_rows <- function(stats, financed) {
  stats$financing[!financed] <- NA_real_
  stats <- stats[c(stat_names, sweep_extra_names)]
  k <- length(stats[[1L]])
  figures <- t(matrix(unlist(stats, use.names = FALSE), nrow = k))
  unname(split(figures, rep(seq_len(k), each = nrow(figures))))
}

# One native call for the level sets `piece` (positions in `cols`), with
# the bar times in seconds where a set has a rate (else NULL).
sweep_batch_call <- function(bars, trades, cols, piece, ctx, times = NULL) {
  sets <- lapply(cols, `[`, piece)
  levels <- c(list(
    stop_loss = as.double(sets$stop_loss),
    stop_trailing = as.double(sets$stop_trailing),
    profit_target = as.double(sets$profit_target),
    max_duration = as.integer(sets$max_duration)
  ), ledger_settings(sets))
  tryCatch(
    .Call("vostrel_batchBacktestInterface", bars$matrix, trades, levels,
          list(periods_per_year = ctx$periods_per_year, times = times), ctx$threads,
          PACKAGE = "vostrel"),
    "std::system_error" = function(e) {
      vostrel_abort(sprintf(paste0("The native batch could not start its %d threads (%s); ",
                                   "set fewer with vostrel_threads()."),
                            ctx$threads, conditionMessage(e)),
                    "threads", call = quote(sweep_backtest()), parent = e)
    }
  )
}

# The settings of the rows `rows`, one column per level argument of
# backtest() with one checked value per row, and which rows failed a check
# (`bad`); NULL when some level does not take one value per row, or when the
# strategy's own levels fail their check (every row then fails alike).
sweep_batch_levels <- function(rows, ctx, prep, n) {
  spec <- ctx$spec
  fixed <- c(spec$dots, prep$levels)
  # A session changes which bars trade, and scaling books fill by fill: rows
  # with any of these arguments away from its default are played one by one,
  # which also checks them.
  per_row <- c(backtest_session_args, backtest_scaling_args)
  for (arg in per_row) {
    given <- if (arg %in% spec$level_cols) spec$grid[[arg]][rows] else
      if (arg %in% names(fixed)) list(fixed[[arg]])
    if (is.factor(given)) given <- as.character(given)
    # A choice's default is its first value, spelt out or not.
    default <- ctx$defaults[[arg]]
    at_default <- function(v) {
      identical(v, default) || (is.character(default) && identical(v, default[[1L]]))
    }
    if (!all(vapply(given, at_default, NA))) return(NULL)
  }
  args <- setdiff(backtest_level_args, per_row)
  # Each value below is checked alone (see sweep_batch_check()), which holds
  # only while the checked defaults pass their own checks again: otherwise
  # every value fails with them, and so does the plan.
  base_ok <- tryCatch({
    backtest_settings(ctx$base, quote(backtest()))
    TRUE
  }, error = function(e) FALSE)
  if (!base_ok) return(NULL)
  k <- length(rows)
  bad <- logical(k)
  cols <- vector("list", length(args))
  names(cols) <- args
  for (arg in args) {
    if (arg %in% spec$level_cols) {
      x <- spec$grid[[arg]][rows]
      if (is.list(x)) return(NULL)
      if (is.factor(x)) x <- as.character(x)
      u <- unique(x)
      checked <- lapply(u, function(v) {
        tryCatch(sweep_batch_check(arg, v, ctx$base, n), error = function(e) e)
      })
      fails <- vapply(checked, function(v) inherits(v, "error") || length(v) != 1L, NA)
      if (all(fails)) return(NULL)
      checked[fails] <- checked[!fails][1L]
      idx <- match(x, u)
      bad <- bad | fails[idx]
      cols[[arg]] <- unlist(checked, use.names = FALSE)[idx]
    } else {
      v <- if (arg %in% names(fixed)) fixed[[arg]] else ctx$defaults[[arg]]
      checked <- tryCatch(sweep_batch_check(arg, v, ctx$base, n), error = function(e) e)
      if (inherits(checked, "error") || length(checked) != 1L) return(NULL)
      cols[[arg]] <- rep(checked, k)
    }
  }
  list(cols = cols, bad = bad)
}

# One value of the level argument `arg`, checked as backtest() checks it
# (every other setting at its checked default, which passes its checks: see
# sweep_batch_levels()) and in the form the ledger takes it; the error is
# backtest()'s own. Only `arg` is checked, as backtest() checks the
# arguments it is given: the others would pass as they did.
sweep_batch_check <- function(arg, v, base, n) {
  call <- quote(backtest())
  s <- base
  s[arg] <- list(v)
  s <- backtest_settings(s, call, given = arg)
  v <- s[[arg]]
  if (arg %in% c("stop_loss", "stop_trailing", "profit_target", "max_duration") &&
      length(v) == 1L) {
    v <- backtest_levels(v, arg, 1L, n, 1L, call, whole = arg == "max_duration")
  }
  v
}
