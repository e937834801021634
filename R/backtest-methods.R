#' Print, summarise and convert a backtest
#'
#' `print()` shows a few lines: the bars, the trades, the return and the
#' deepest drawdown. `summary()` adds the table of [backtest_stats()], the
#' dates of the deepest drawdown, how many trades each exit reason closed
#' and the quantiles of the adverse and favourable excursions (MAE, MFE).
#' `as.data.frame()` gives the trades.
#'
#' @param x,object A [backtest()] result (for `print.summary.vostrel_backtest()`,
#'   its summary).
#' @param probs The quantiles of the excursions to show.
#' @param row.names,optional Unused, for compatibility with the generic.
#' @param ... Unused.
#' @return `print()` returns `x` invisibly. `summary()` returns an object of
#'   class `summary.vostrel_backtest`: a list with `stats` (the row of
#'   [backtest_stats()]), `drawdown` (a data frame of the bars and times of
#'   the deepest drawdown's peak, trough and recovery), `reasons` (a data
#'   frame of exit-reason codes, labels and trade counts), `excursions` (a
#'   matrix of MAE and MFE quantiles), and `n`, `from`, `to`, `relative`,
#'   `periods_per_year`. `as.data.frame()` returns `x$trades`.
#' @name backtest-methods
#' @examples
#' ind <- rep(c(0, 1, 1, 1, 0, -1, -1, 0), length.out = nrow(aapl))
#' bt <- backtest(aapl, ind, stop_loss = 0.02)
#' bt
#' summary(bt)
#' head(as.data.frame(bt))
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
    cat(sprintf("  %d trades (%d long, %d short), %s won, average gain %s\n",
                s$trades, s$long_trades, s$short_trades, format_pct(s$win_rate),
                format_pct(s$avg_gain)))
    cat(sprintf("  total return %s, max drawdown %s, Sharpe ratio %s (%s)\n",
                format_amount(s$total_return, x$relative),
                format_amount(s$max_drawdown, x$relative),
                format_number(s$sharpe), sharpe_basis_text(x)))
  }
  if (length(notes)) cat(sprintf("  %s\n", notes), sep = "")
  invisible(x)
}

#' @rdname backtest-methods
#' @export
summary.vostrel_backtest <- function(object, probs = c(0, 0.25, 0.5, 0.75, 1), ...) {
  tr <- object$trades
  span <- stats_drawdown_span(object$drawdown)
  at <- function(i) {
    if (is.null(object$index)) return(rep(NA_character_, length(i)))
    out <- rep(NA_character_, length(i))
    ok <- !is.na(i)
    out[ok] <- format(object$index[i[ok]])
    out
  }
  dd <- data.frame(event = c("peak", "trough", "recovery"), bar = unname(span),
                   time = at(unname(span)))
  codes <- sort(unique(tr$Reason))
  reasons <- data.frame(
    code = codes,
    reason = exit_reason_label(codes),
    trades = vapply(codes, function(k) sum(tr$Reason == k), integer(1))
  )
  exc <- if (nrow(tr)) {
    rbind(MAE = stats::quantile(tr$MAE, probs, names = FALSE, na.rm = TRUE),
          MFE = stats::quantile(tr$MFE, probs, names = FALSE, na.rm = TRUE))
  } else {
    matrix(NA_real_, 2L, length(probs), dimnames = list(c("MAE", "MFE"), NULL))
  }
  colnames(exc) <- paste0(format(100 * probs, trim = TRUE), "%")
  structure(
    list(stats = backtest_stats(object), drawdown = dd, reasons = reasons,
         excursions = exc, n = length(object$returns), span = span_text(object),
         relative = object$relative, periods_per_year = object$periods_per_year,
         fees = object$fees %||% 0, capital = object$capital %||% 1,
         entry = object$entry %||% "close", notes = account_notes(object)),
    class = "summary.vostrel_backtest"
  )
}

#' @rdname backtest-methods
#' @export
print.summary.vostrel_backtest <- function(x, ...) {
  s <- x$stats
  rel <- x$relative
  annual <- !is.null(x$periods_per_year)
  cat(sprintf("Backtest of %s, %s returns\n\n", x$span, if (rel) "relative" else "absolute"))
  dd_when <- x$drawdown$time
  if (all(is.na(dd_when))) dd_when <- ifelse(is.na(x$drawdown$bar), NA, paste("bar", x$drawdown$bar))
  dd_text <- if (is.na(dd_when[1L])) "" else
    sprintf(" (peak %s, trough %s, %s)", dd_when[1L], dd_when[2L],
            if (is.na(dd_when[3L])) "not recovered" else paste("recovered", dd_when[3L]))
  rows <- c(
    "Trades" = sprintf("%d (%d long, %d short)", s$trades, s$long_trades, s$short_trades),
    "Win rate" = format_pct(s$win_rate),
    "Average gain" = format_pct(s$avg_gain),
    "Median gain" = format_pct(s$median_gain),
    "Profit factor" = format_number(s$profit_factor),
    "Total return" = format_amount(s$total_return, rel),
    "Annual return" = if (annual) format_amount(s$annual_return, rel) else "NA (bars without times)",
    "Annual volatility" = if (annual) format_amount(s$annual_volatility, rel) else "NA (bars without times)",
    "Sharpe ratio" = paste(format_number(s$sharpe),
                           if (annual) sprintf("(annualised, %s bars a year)",
                                               format(round(x$periods_per_year, 2)))
                           else "(per bar)"),
    "Max drawdown" = paste0(format_amount(s$max_drawdown, rel), dd_text),
    "Exposure" = if (is.na(s$exposure)) "NA" else paste(format_pct(s$exposure), "of bars"),
    "Average bars held" = format_number(s$avg_bars, 1),
    "Fills" = if (identical(x$entry, "next_open")) "at the next bar's open" else
      "at the close of the signal bar",
    "Fees paid" = sprintf("%s (%s of the starting capital of %s)", format_money(x$fees),
                          format_pct(x$fees / x$capital), format_money(x$capital))
  )
  w <- max(nchar(names(rows)))
  cat(sprintf("%-*s  %s\n", w, names(rows), rows), sep = "")
  notes <- setdiff(x$notes, grep("^fees paid", x$notes, value = TRUE))
  if (length(notes)) cat(sprintf("Note: %s\n", notes), sep = "")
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

#' @rdname backtest-methods
#' @export
as.data.frame.vostrel_backtest <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$trades
}

#' Plot a backtest
#'
#' `type = "equity"` draws the equity curve with the trades marked on it
#' (a triangle up where a long trade opens, down where a short one opens, a
#' cross where a trade closes) and the drawdown in a panel below.
#' `type = "excursions"` plots each trade's worst excursion (MAE) against
#' its best (MFE), winners and losers in two colours: trades far to the left
#' that still won show stops that could be tighter, trades high up that
#' lost show targets that could be nearer.
#'
#' @param x A [backtest()] result.
#' @param type `"equity"` or `"excursions"`.
#' @param main The title; a default says what is plotted.
#' @param ... Further graphical parameters for the main panel.
#' @return `x`, invisibly.
#' @export
#' @examples
#' ind <- rep(c(0, 1, 1, 1, 0, -1, -1, 0), length.out = nrow(aapl))
#' bt <- backtest(aapl, ind, stop_loss = 0.02)
#' plot(bt)
#' plot(bt, type = "excursions")
plot.vostrel_backtest <- function(x, type = c("equity", "excursions"), main = NULL, ...) {
  type <- match.arg(type)
  if (type == "excursions") {
    plot_backtest_excursions(x, main %||% "Trade excursions", ...)
  } else {
    plot_backtest_equity(x, main %||% "Equity curve", ...)
  }
  invisible(x)
}

# The equity curve with the trades marked on it, and the drawdown in a
# panel below.
plot_backtest_equity <- function(x, main, ...) {
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  # The two panels share the figure region the caller set (the whole device
  # by default), so that the plot can be placed next to others with
  # par(fig = ...).
  fig <- old$fig
  cut <- fig[3L] + 0.3 * (fig[4L] - fig[3L])
  n <- length(x$equity)
  t <- if (is.null(x$index)) seq_len(n) else x$index
  tr <- x$trades
  rel <- x$relative
  graphics::par(fig = c(fig[1:2], cut, fig[4L]), new = old$new, mar = c(0.5, 4.5, 3, 1),
                las = 1)
  graphics::plot(t, x$equity, type = "l", xaxt = "n", xlab = "", main = main,
                 ylab = if (rel) "equity (start = 1)" else "equity (price units)",
                 col = "grey20", ...)
  graphics::abline(h = if (rel) 1 else 0, col = "grey70", lty = 3)
  if (nrow(tr)) {
    long <- tr$Position > 0
    graphics::points(t[tr$Entry], x$equity[tr$Entry], pch = ifelse(long, 24, 25),
                     bg = ifelse(long, "forestgreen", "firebrick"), col = NA, cex = 0.8)
    graphics::points(t[tr$Exit], x$equity[tr$Exit], pch = 4, col = "grey40", cex = 0.6)
    shown <- c(any(long), any(!long), TRUE)
    graphics::legend("topleft", bty = "n", cex = 0.8, pch = c(24, 25, 4)[shown],
                     pt.bg = c("forestgreen", "firebrick", NA)[shown],
                     col = c(NA, NA, "grey40")[shown],
                     legend = c("long entry", "short entry", "exit")[shown])
  }
  graphics::par(fig = c(fig[1:2], fig[3L], cut), new = TRUE, mar = c(4, 4.5, 0.5, 1))
  dd <- if (rel) 100 * x$drawdown else x$drawdown
  graphics::plot(t, dd, type = "n", xlab = if (is.null(x$index)) "bar" else "",
                 ylab = if (rel) "drawdown %" else "drawdown",
                 ylim = c(min(dd, 0, na.rm = TRUE), 0))
  if (n) {
    tn <- as.numeric(t)
    graphics::polygon(c(tn[1L], tn, tn[n]), c(0, dd, 0), col = "#E0707080", border = NA)
  }
  graphics::lines(t, dd, col = "firebrick")
}

# Each trade's worst excursion against its best, winners and losers apart.
plot_backtest_excursions <- function(x, main, ...) {
  tr <- x$trades
  won <- tr$Gain > 0
  graphics::plot(100 * tr$MAE, 100 * tr$MFE, pch = 19, cex = 0.8,
                 col = ifelse(won, "#228B22B0", "#B22222B0"),
                 xlab = "MAE, worst excursion (%)", ylab = "MFE, best excursion (%)",
                 main = main, ...)
  graphics::abline(h = 0, v = 0, col = "grey70", lty = 3)
  graphics::legend("topleft", bty = "n", pch = 19, col = c("#228B22", "#B22222"),
                   legend = c(sprintf("won (%d)", sum(won)), sprintf("lost (%d)", sum(!won))))
}
