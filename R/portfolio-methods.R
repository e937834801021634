#' Print, summarise, convert and plot a portfolio
#'
#' `print()` shows the instruments, the trades, the return and the deepest
#' drawdown of the portfolio. `summary()` adds the portfolio's
#' [backtest_stats()] and the table of the instruments' figures.
#' `as.data.frame()` gives the portfolio time by time: the time (when the
#' bars have times), equity, return, drawdown, cash and the value held in
#' each instrument. `plot()` draws the equity over the drawdown with the
#' share of the equity held in cash, (`type = "contribution"`) a bar
#' chart of what each instrument's trades added to the portfolio, or
#' (`type = "cash"`) the share of the equity held in cash over time.
#'
#' @param x,object A [backtest_portfolio()] result (for
#'   `print.summary.vostrel_portfolio()`, its summary).
#' @param type `"equity"`, `"contribution"` or `"cash"`.
#' @param main The title; a default says what is plotted.
#' @param row.names,optional Unused, for compatibility with the generic.
#' @param ... Unused by `print()`, `summary()` and `as.data.frame()`;
#'   further graphical parameters for the main panel of `plot()`.
#' @return `print()` and `plot()` return `x` invisibly (`plot()` with the
#'   attribute `"plot_data"`: what it drew, with the extents of the axis
#'   labels). `summary()` returns
#'   an object of class `summary.vostrel_portfolio`, a list with `stats`
#'   (the portfolio's [backtest_stats()]), `instruments` (one row per
#'   instrument, as in the result) and the span, mode and account figures.
#'   `as.data.frame()` returns a data frame with one row per time.
#' @name portfolio-methods
#' @examples
#' trend <- lapply(gafa, function(b) as.numeric(b$Close > stats::median(b$Close)))
#' pf <- backtest_portfolio(gafa, trend, capital = 1e5)
#' pf
#' summary(pf)
#' head(as.data.frame(pf))
#' plot(pf)
#' plot(pf, type = "contribution")
NULL

#' @rdname portfolio-methods
#' @export
print.vostrel_portfolio <- function(x, ...) {
  s <- x$stats
  cat(sprintf("<vostrel portfolio> %d instruments, %s, %s returns, %s\n", length(x$symbols),
              span_text(x), if (x$relative) "relative" else "absolute",
              if (x$cash_sharing) "shared cash" else "one account per instrument"))
  if (s$trades == 0) {
    cat("  no trades\n")
  } else {
    cat(sprintf("  %d trades (%d long, %d short), %s won, average gain %s\n", s$trades,
                s$long_trades, s$short_trades, format_pct(s$win_rate), format_pct(s$avg_gain)))
    cat(sprintf("  total return %s, max drawdown %s, Sharpe ratio %s (%s)\n",
                format_amount(s$total_return, x$relative),
                format_amount(s$max_drawdown, x$relative), format_number(s$sharpe),
                sharpe_basis_text(x)))
  }
  cat(sprintf("  %s\n", portfolio_notes(x)), sep = "")
  invisible(x)
}

# What the account did beyond the trades: cash left idle, entries cut or
# skipped, fees, ruin.
portfolio_notes <- function(x) {
  equity <- portfolio_money(x)
  share <- if (length(equity)) mean(pmax(pmin(x$cash / equity, 1), 0), na.rm = TRUE) else NA
  notes <- sprintf("cash %s of the equity on average, %s at the end", format_pct(share),
                   format_money(x$cash[length(x$cash)]))
  if (x$cut > 0L) {
    # With scaling, additions are cut to the cash as entries are.
    one <- x$cut == 1L
    what <- if (one) "entry" else "entries"
    if (!is.null(x$fills)) what <- paste(what, if (one) "or addition" else "or additions")
    notes <- c(notes, sprintf("%d %s cut to the cash free", x$cut, what))
  }
  # Scaled positions trade more often than they open: their fills apart.
  if (!is.null(x$fills)) {
    notes <- c(notes, sprintf("%d fill%s of scaled positions (see `fills`)", nrow(x$fills),
                              if (nrow(x$fills) == 1L) "" else "s"))
  }
  base <- account_notes(x)
  base <- sub("no units to buy, or the account ruined",
              "no units to buy, too little cash, or the account ruined", base, fixed = TRUE)
  c(notes, base)
}

# The equity in money on each time (absolute mode keeps the profit).
portfolio_money <- function(x) {
  if (x$relative) x$equity else x$capital + x$equity
}

#' @rdname portfolio-methods
#' @export
summary.vostrel_portfolio <- function(object, ...) {
  structure(
    list(stats = object$stats, instruments = object$instruments, span = span_text(object),
         relative = object$relative, capital = object$capital, fees = object$fees,
         cash_sharing = object$cash_sharing, cash_limit = object$cash_limit,
         notes = portfolio_notes(object)),
    class = "summary.vostrel_portfolio"
  )
}

#' @rdname portfolio-methods
#' @export
print.summary.vostrel_portfolio <- function(x, ...) {
  cat(sprintf("Portfolio of %d instruments, %s, %s returns\n", nrow(x$instruments), x$span,
              if (x$relative) "relative" else "absolute"))
  cat(sprintf("Capital %s, %s, entries short of cash: %s\n\n", format_money(x$capital),
              if (x$cash_sharing) "shared cash" else "one account per instrument",
              x$cash_limit))
  s <- x$stats
  fig <- data.frame(statistic = names(s),
                    value = format_stat(names(s), unlist(lapply(s, `[`, 1L)), x$relative))
  print(fig, row.names = FALSE, right = FALSE)
  cat("\nInstruments\n")
  ins <- x$instruments
  shown <- data.frame(
    symbol = ins$symbol, trades = ins$trades, win_rate = format_pct(ins$win_rate),
    avg_gain = format_pct(ins$avg_gain), pnl = format_money(ins$pnl),
    contribution = format_pct(ins$contribution), exposure = format_pct(ins$exposure),
    cut = ins$cut, skipped = ins$skipped
  )
  # Entry orders and financing add their columns to the instruments.
  if (!is.null(ins$cancelled)) shown$cancelled <- ins$cancelled
  if (!is.null(ins$financing)) shown$financing <- format_money(ins$financing)
  print(shown, row.names = FALSE)
  cat(sprintf("\nNote: %s\n", x$notes), sep = "")
  invisible(x)
}

#' @rdname portfolio-methods
#' @export
as.data.frame.vostrel_portfolio <- function(x, row.names = NULL, optional = FALSE, ...) {
  cols <- list(Equity = x$equity, Return = x$returns, Drawdown = x$drawdown, Cash = x$cash)
  if (!is.null(x$index)) cols <- c(list(Time = x$index), cols)
  value <- x$value
  out <- c(cols, stats::setNames(lapply(seq_len(ncol(value)), function(j) value[, j]),
                                 paste0("Value.", colnames(value))))
  structure(out, row.names = c(NA_integer_, -length(x$equity)), class = "data.frame")
}

#' @rdname portfolio-methods
#' @export
plot.vostrel_portfolio <- function(x, type = c("equity", "contribution", "cash"), main = NULL,
                                   ...) {
  type <- check_choice(type, "type", eval(formals()$type), current_call())
  n <- length(x$equity)
  at <- seq_len(n)
  ax <- plot_bar_axis(x$index, n)
  money <- portfolio_money(x)
  share <- 100 * pmax(pmin(x$cash / money, 1), 0)
  if (type == "contribution") {
    ins <- x$instruments
    v <- if (x$relative) 100 * ins$contribution else ins$pnl
    # The axis covers every bar, the longest included, with room for its
    # label above it.
    lim <- range(pretty(range(c(0, v), finite = TRUE)))
    old <- graphics::par(mar = c(3, plot_value_margin(lim), 3, 1), las = 1)
    on.exit(graphics::par(old))
    mid <- graphics::barplot(v, names.arg = ins$symbol, col = ifelse(v >= 0, "#228B22B0", "#B22222B0"),
                             border = NA, ylim = lim, yaxt = "n", xpd = FALSE,
                             main = main %||% "Contribution of each instrument", ...)
    yaxis <- plot_value_axis(if (x$relative) "contribution (% of capital)" else "profit")
    graphics::abline(h = 0, col = "grey40")
    graphics::text(mid, v, format_axis(round(v, 1)), pos = ifelse(v >= 0, 3, 1), cex = 0.8,
                   xpd = TRUE)
    return(plot_result(x, list(type = "contribution", values = v, ylim = graphics::par("usr")[3:4],
                               yaxis = yaxis)))
  }
  if (type == "cash") {
    old <- graphics::par(mar = c(4, plot_value_margin(c(0, 100)), 3, 1))
    on.exit(graphics::par(old))
    graphics::plot(at, share, type = "n", xaxt = "n", yaxt = "n", xlab = ax$xlab, ylab = "",
                   ylim = c(0, 100), main = main %||% "Cash as a share of the equity", ...)
    if (n) graphics::polygon(c(1, at, n), c(0, share, 0), col = "#4682B460", border = NA)
    graphics::lines(at, share, col = "steelblue")
    plot_draw_axis(ax)
    yaxis <- plot_value_axis("cash % of equity")
    return(plot_result(x, list(type = "cash", share = share, axis = ax, yaxis = yaxis)))
  }
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  fig <- old$fig
  cut <- fig[3L] + 0.35 * (fig[4L] - fig[3L])
  eq <- as.numeric(x$equity)
  ylim <- range(eq, finite = TRUE)
  if (!all(is.finite(ylim))) ylim <- c(0, 1)
  dd <- if (x$relative) 100 * x$drawdown else x$drawdown
  ddlim <- c(min(dd, 0, na.rm = TRUE), 0)
  left <- max(plot_value_margin(ylim), plot_value_margin(ddlim), 4.5)
  graphics::par(fig = c(fig[1:2], cut, fig[4L]), new = old$new, mar = c(0.5, left, 3, 4.5),
                las = 1)
  graphics::plot(at, eq, type = "l", xaxt = "n", yaxt = "n", xlab = "", ylab = "",
                 col = "grey20", ylim = ylim, main = main %||% "Portfolio equity and cash", ...)
  yaxis <- plot_value_axis(if (x$relative) "equity" else "profit")
  # The cash share on its own axis, 0 to 100 %, behind the equity.
  lim <- graphics::par("usr")[3:4]
  graphics::lines(at, lim[1L] + share / 100 * diff(lim), col = "#4682B4A0")
  graphics::axis(4, at = lim[1L] + c(0, 0.5, 1) * diff(lim), labels = c("0", "50", "100"),
                 col.axis = "steelblue")
  graphics::mtext("cash % of equity", side = 4, line = 3, las = 0, col = "steelblue", cex = 0.8)
  graphics::par(fig = c(fig[1:2], fig[3L], cut), new = TRUE, mar = c(4, left, 0.5, 4.5))
  graphics::plot(at, dd, type = "l", col = "firebrick", xaxt = "n", yaxt = "n", xlab = ax$xlab,
                 ylab = "", ylim = ddlim)
  dd_axis <- plot_value_axis(if (x$relative) "drawdown %" else "drawdown")
  plot_draw_axis(ax)
  plot_result(x, list(type = "equity", equity = eq, share = share, axis = ax,
                      yaxis = list(equity = yaxis, drawdown = dd_axis)))
}
