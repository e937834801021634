#' Print, summarise and convert a backtest
#'
#' `print()` shows a few lines: the bars, the trades, the return and the
#' deepest drawdown, and the same figures of the benchmark. `summary()`
#' adds the table of [backtest_stats()], the dates of the deepest drawdown,
#' the strategy next to its benchmark ([benchmark_stats()]), how many trades
#' each exit reason closed and the quantiles of the adverse and favourable
#' excursions (MAE, MFE). `as.data.frame()` gives the trades, or with
#' `what = "bars"` one row per bar. Every method works on every backtest,
#' with or without trades or bar times.
#'
#' To save the trades as a CSV file, see [write_trades()].
#'
#' @param x,object A [backtest()] result (for `print.summary.vostrel_backtest()`,
#'   its summary).
#' @param probs The quantiles of the excursions to show.
#' @param what `"trades"` for the trade table, `"bars"` for a table of the
#'   bars: `time` (when the bars have times), `close`, `position` (the
#'   position held at the close of the bar: that of the trade open from its
#'   entry bar to the bar before its exit, 0 when flat), `return`, `equity`
#'   and `drawdown`, then `benchmark` (the benchmark's equity) when the
#'   backtest has one.
#' @param row.names,optional Unused, for compatibility with the generic.
#' @param ... Unused.
#' @return `print()` returns `x` invisibly. `summary()` returns an object of
#'   class `summary.vostrel_backtest`: a list with `stats` (the row of
#'   [backtest_stats()]), `benchmark` (the row of [benchmark_stats()], or
#'   `NULL` without a benchmark), `drawdown` (a data frame of the bars and
#'   times of the deepest drawdown's peak, trough and recovery), `reasons`
#'   (a data frame of exit-reason codes, labels and trade counts, one row
#'   per label: code 0 splits into signal exits and the end of the data),
#'   `excursions` (a matrix of MAE and MFE quantiles), and `n`, `from`,
#'   `to`, `relative`, `periods_per_year`. `as.data.frame()` returns a data
#'   frame.
#' @name backtest-methods
#' @examples
#' ind <- rep(c(0, 1, 1, 1, 0, -1, -1, 0), length.out = nrow(aapl))
#' bt <- backtest(aapl, ind, stop_loss = 0.02)
#' bt
#' summary(bt)
#' head(as.data.frame(bt))
#' head(as.data.frame(bt, what = "bars"))
NULL

#' @rdname backtest-methods
#' @export
print.vostrel_backtest <- function(x, ...) {
  s <- backtest_stats(x)
  cat(sprintf("<vostrel backtest> %s, %s returns\n", span_text(x),
              if (x$relative) "relative" else "absolute"))
  notes <- account_notes(x)
  if (s$trades == 0) {
    cat("  no trades\n")
  } else {
    cat(sprintf("  %d trade%s (%d long, %d short), %s won, average gain %s\n",
                s$trades, if (s$trades == 1) "" else "s", s$long_trades, s$short_trades,
                format_pct(s$win_rate),
                format_pct(s$avg_gain)))
    cat(sprintf("  total return %s, max drawdown %s, Sharpe ratio %s (%s)\n",
                format_amount(s$total_return, x$relative),
                format_amount(s$max_drawdown, x$relative),
                format_number(s$sharpe), sharpe_basis_text(x)))
  }
  # Scaled positions trade more often than they open: their fills apart.
  if (!is.null(x$fills)) {
    k <- nrow(x$fills)
    cat(sprintf("  %d fill%s of scaled positions (see `fills`)\n", k, if (k == 1L) "" else "s"))
  }
  if (is.list(x$benchmark)) {
    b <- benchmark_stats(x)
    cat(sprintf("  %s: total return %s, max drawdown %s\n", b$benchmark,
                format_amount(b$total_return, x$relative),
                format_amount(b$max_drawdown, x$relative)))
  }
  if (length(notes)) cat(sprintf("  %s\n", notes), sep = "")
  invisible(x)
}

#' @rdname backtest-methods
#' @export
summary.vostrel_backtest <- function(object, probs = c(0, 0.25, 0.5, 0.75, 1), ...) {
  tr <- object$trades
  span <- stats_drawdown_span(backtest_values(object$drawdown))
  at <- function(i) {
    if (is.null(object$index)) return(rep(NA_character_, length(i)))
    out <- rep(NA_character_, length(i))
    ok <- !is.na(i)
    out[ok] <- format(object$index[i[ok]])
    out
  }
  dd <- data.frame(event = c("peak", "trough", "recovery"), bar = unname(span),
                   time = at(unname(span)))
  exc <- if (nrow(tr)) {
    rbind(MAE = stats::quantile(tr$MAE, probs, names = FALSE, na.rm = TRUE),
          MFE = stats::quantile(tr$MFE, probs, names = FALSE, na.rm = TRUE))
  } else {
    matrix(NA_real_, 2L, length(probs), dimnames = list(c("MAE", "MFE"), NULL))
  }
  colnames(exc) <- paste0(format(100 * probs, trim = TRUE), "%")
  structure(
    list(stats = backtest_stats(object),
         benchmark = if (is.list(object$benchmark)) benchmark_stats(object),
         drawdown = dd, reasons = summary_exit_reasons(tr),
         excursions = exc, n = length(object$returns), span = span_text(object),
         relative = object$relative, periods_per_year = object$periods_per_year,
         fees = object$fees %||% 0, capital = object$capital %||% 1,
         entry = object$entry %||% "close", notes = account_notes(object)),
    class = "summary.vostrel_backtest"
  )
}

# The trades of each exit reason: one row per code and label, in the order
# of the codes. Code 0 has several labels in a backtest's trades (a signal,
# the end of the data), which the table keeps apart.
summary_exit_reasons <- function(tr) {
  code <- tr$Reason
  if (!length(code)) {
    return(data.frame(code = integer(), reason = character(), trades = integer()))
  }
  label <- tr$ReasonLabel %||% exit_reason_text(code)
  label[is.na(label)] <- "unknown"
  key <- unique(data.frame(code = code, reason = label))
  key <- key[order(key$code, key$reason, na.last = TRUE), , drop = FALSE]
  key$trades <- vapply(seq_len(nrow(key)), function(k) {
    sum(code %in% key$code[k] & label == key$reason[k])
  }, integer(1))
  row.names(key) <- NULL
  key
}

#' @rdname backtest-methods
#' @export
print.summary.vostrel_backtest <- function(x, ...) {
  s <- x$stats
  rel <- x$relative
  annual <- !is.null(x$periods_per_year)
  no_times <- "NA (bars without times)"
  cat(sprintf("Backtest of %s, %s returns\n\n", x$span, if (rel) "relative" else "absolute"))
  dd_when <- x$drawdown$time
  if (all(is.na(dd_when))) dd_when <- ifelse(is.na(x$drawdown$bar), NA, paste("bar", x$drawdown$bar))
  dd_text <- if (is.na(dd_when[1L])) "" else
    sprintf(" (peak %s, trough %s, %s)", dd_when[1L], dd_when[2L],
            if (is.na(dd_when[3L])) "not recovered" else paste("recovered", dd_when[3L]))
  basis <- if (annual) sprintf("(annualised, %s bars a year)", format(round(x$periods_per_year, 2)))
    else "(per bar)"
  rows <- c(
    "Trades" = sprintf("%d (%d long, %d short)", s$trades, s$long_trades, s$short_trades),
    "Win rate" = format_pct(s$win_rate),
    "Average gain" = format_pct(s$avg_gain),
    "Median gain" = format_pct(s$median_gain),
    "Average win / loss" = sprintf("%s / %s", format_pct(s$avg_win), format_pct(s$avg_loss)),
    "Expectancy" = if (is.na(s$expectancy)) "NA" else
      paste(format_money(s$expectancy), "a trade"),
    "Profit factor" = format_number(s$profit_factor),
    "Most losses in a row" = format_count(s$max_consecutive_losses),
    "Total return" = format_amount(s$total_return, rel),
    "Annual return" = if (annual) format_amount(s$annual_return, rel) else no_times,
    "Annual volatility" = if (annual) format_amount(s$annual_volatility, rel) else no_times,
    "Sharpe ratio" = paste(format_number(s$sharpe), basis),
    "Sortino ratio" = paste(format_number(s$sortino), basis),
    "Calmar ratio" = if (annual) format_number(s$calmar) else no_times,
    "Max drawdown" = paste0(format_amount(s$max_drawdown, rel), dd_text),
    "Longest drawdown" = if (is.na(s$longest_drawdown_bars)) "NA" else
      sprintf("%d bars", s$longest_drawdown_bars),
    "Ulcer index" = format_amount(s$ulcer_index, rel),
    "Exposure" = if (is.na(s$exposure)) "NA" else paste(format_pct(s$exposure), "of bars"),
    "Average bars held" = format_number(s$avg_bars, 1),
    "Turnover" = if (is.na(s$turnover)) "NA" else
      sprintf("%s times the account %s", format_number(s$turnover),
              if (annual) "a year" else "a bar"),
    "Fills" = if (identical(x$entry, "next_open")) "at the next bar's open" else
      "at the close of the signal bar",
    "Fees paid" = sprintf("%s (%s of the starting capital of %s)", format_money(x$fees),
                          format_pct(x$fees / x$capital), format_money(x$capital))
  )
  # Borrow fees and interest, for a backtest whose rates accrued them.
  if (!is.null(s$financing)) {
    rows["Financing paid"] <- sprintf("%s (borrow fees and interest, less interest earned)",
                                      format_money(s$financing))
  }
  w <- max(nchar(names(rows)))
  cat(sprintf("%-*s  %s\n", w, names(rows), rows), sep = "")
  notes <- setdiff(x$notes, grep("^fees paid", x$notes, value = TRUE))
  if (length(notes)) cat(sprintf("Note: %s\n", notes), sep = "")
  if (!is.null(x$benchmark)) print_benchmark_comparison(s, x$benchmark, rel, annual)
  if (nrow(x$reasons)) {
    cat("\nExit reasons\n")
    lab <- sprintf("%2d %s", x$reasons$code, x$reasons$reason)
    cat(sprintf("  %-*s  %d\n", max(nchar(lab)), lab, x$reasons$trades), sep = "")
    cat("\nExcursions (quantiles)\n")
    exc <- x$excursions
    txt <- matrix(format_pct(exc), nrow(exc), dimnames = dimnames(exc))
    print(noquote(txt), right = TRUE)
  }
  invisible(x)
}

# The strategy's figures next to its benchmark's, then how the two move
# together.
print_benchmark_comparison <- function(s, b, rel, annual) {
  cat(sprintf("\nAgainst the benchmark (%s)\n", b$benchmark))
  na_text <- function(v, f) if (annual) f(v) else "NA"
  tab <- rbind(
    "Total return" = c(format_amount(s$total_return, rel), format_amount(b$total_return, rel)),
    "Annual return" = c(na_text(s$annual_return, function(v) format_amount(v, rel)),
                        na_text(b$annual_return, function(v) format_amount(v, rel))),
    "Annual volatility" = c(na_text(s$annual_volatility, function(v) format_amount(v, rel)),
                            na_text(b$annual_volatility, function(v) format_amount(v, rel))),
    "Sharpe ratio" = c(format_number(s$sharpe), format_number(b$sharpe)),
    "Max drawdown" = c(format_amount(s$max_drawdown, rel), format_amount(b$max_drawdown, rel))
  )
  colnames(tab) <- c("strategy", b$benchmark)
  print(noquote(tab), right = TRUE)
  per <- if (annual) "a year" else "a bar"
  cat("  The strategy measured against the benchmark:\n")
  cat(sprintf("  beta %s, alpha %s %s, correlation %s\n", format_number(b$beta),
              format_amount(b$alpha, rel), per, format_number(b$correlation)))
  cat(sprintf("  tracking error %s %s, information ratio %s\n",
              format_amount(b$tracking_error, rel), per, format_number(b$information_ratio)))
}

#' @rdname backtest-methods
#' @export
as.data.frame.vostrel_backtest <- function(x, row.names = NULL, optional = FALSE, ...,
                                           what = c("trades", "bars")) {
  what <- check_choice(what, "what", eval(formals()$what), current_call())
  if (what == "trades") return(x$trades)
  backtest_bar_table(x)
}

# One row per bar of backtest `x`: its time, close, the position held at
# its close, and the return, equity and drawdown (and the benchmark's
# equity).
backtest_bar_table <- function(x) {
  r <- backtest_values(x$returns)
  n <- length(r)
  tr <- x$trades
  position <- double(n)
  held <- which(tr$Exit > tr$Entry)
  if (length(held)) {
    bars <- unlist(lapply(held, function(k) seq.int(tr$Entry[k], tr$Exit[k] - 1L)))
    position[bars] <- rep(as.double(tr$Position[held]), tr$Exit[held] - tr$Entry[held])
  }
  out <- list()
  if (!is.null(x$index)) out$time <- x$index
  out$close <- if (length(x$close) == n) x$close else rep(NA_real_, n)
  out$position <- position
  out$return <- r
  out$equity <- backtest_values(x$equity)
  out$drawdown <- backtest_values(x$drawdown)
  if (is.list(x$benchmark)) out$benchmark <- backtest_values(x$benchmark$equity)
  structure(out, row.names = c(NA_integer_, -n), class = "data.frame")
}

#' @rdname backtest-methods
#' @exportS3Method xts::as.xts
as.xts.vostrel_backtest <- function(x, ...) {
  backtest_require_times(x, "xts::as.xts()", current_call())
  xts::xts(backtest_series_matrix(x), order.by = x$index)
}

#' @rdname backtest-methods
#' @exportS3Method zoo::as.zoo
as.zoo.vostrel_backtest <- function(x, ...) {
  backtest_require_times(x, "zoo::as.zoo()", current_call())
  zoo::zoo(backtest_series_matrix(x), x$index)
}

# The per-bar series of backtest `x` as the columns of a matrix.
backtest_series_matrix <- function(x) {
  m <- cbind(returns = backtest_values(x$returns), equity = backtest_values(x$equity),
             drawdown = backtest_values(x$drawdown))
  if (is.list(x$benchmark)) m <- cbind(m, benchmark = backtest_values(x$benchmark$equity))
  m
}

backtest_require_times <- function(x, what, call) {
  if (is.null(x$index)) {
    abort_argument("x", sprintf("a backtest on bars with times for %s", what),
                   "one on bars without times", call)
  }
}
