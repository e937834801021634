# The plots of a backtest: the equity curve and its drawdown, the trades on
# the prices, the monthly returns and the trades' excursions.

#' Plot a backtest
#'
#' `type = "equity"` draws the equity curve with the trades marked on it
#' (a triangle up where a long trade opens, down where a short one opens, a
#' cross where a trade closes), the periods under water shaded, the
#' benchmark's equity when the backtest has one, and the drawdown in a
#' panel below. `type = "price"` draws the bars (candlesticks up to 500
#' bars, the close beyond) with each trade's entry and exit marked by side;
#' with `trade = k` it zooms on trade k and draws its stop, its trailing
#' stop as it moved and its target, at the levels the simulation used.
#' `type = "monthly"` is a table of the returns of each month (compounded
#' from the bar returns; summed in money in absolute mode), a row per
#' year, coloured from losses (red) to gains (green), with the year's
#' return on the right; it needs bars with times. `type = "excursions"`
#' plots each trade's worst excursion (MAE) against its best (MFE),
#' winners and losers in two colours: trades far to the left that still
#' won show stops that could be tighter, trades high up that lost show
#' targets that could be nearer.
#'
#' Bars are drawn one step apart whatever their times, so that nights,
#' weekends and holidays take no room, and the axis is labelled with the
#' times of the first bar of each year, month, day or hour.
#'
#' @param x A [backtest()] result.
#' @param type `"equity"`, `"price"`, `"monthly"` or `"excursions"`.
#' @param main The title; a default says what is plotted.
#' @param log For `"equity"`, `TRUE` to draw the equity on a log scale
#'   (relative mode only, where the equity is money above 0), `FALSE` for a
#'   linear one; by default (`NULL`) a log scale where the equity and the
#'   benchmark stay above 0 and the largest is at least 10 times the
#'   smallest, so that a curve near its start is not flattened under one
#'   that grew many times.
#' @param benchmark For `"equity"`, `FALSE` to leave out the benchmark's
#'   curve.
#' @param ohlc For `"price"`, the bars the backtest was run on (the same
#'   number of bars), unless the backtest holds them.
#' @param trade For `"price"`, the number of a trade (a row of
#'   `x$trades`) to zoom on and draw the levels of; `NULL` for all bars.
#' @param tick_size For `"price"` with `trade`, the tick the levels were
#'   rounded to; by default the `tick_size` of the call that made `x`
#'   when it was given as a number, else 0.
#' @param ... Further graphical parameters for the main panel.
#' @return `x`, invisibly, with the attribute `"plot_data"`: a list of what
#'   was drawn (the plotted series, the marked trades, the shaded periods,
#'   the levels of the chosen trade, the monthly table), for checks and for
#'   users who want the numbers behind the figure.
#' @export
#' @examples
#' ind <- rep(c(0, 1, 1, 1, 0, -1, -1, 0), length.out = nrow(aapl))
#' bt <- backtest(aapl, ind, stop_loss = 0.02)
#' plot(bt)
#' plot(bt, log = TRUE)
#' plot(bt, type = "price", ohlc = aapl, trade = 3)
#' plot(bt, type = "monthly")
#' plot(bt, type = "excursions")
#' # The numbers behind a figure:
#' str(attr(plot(bt, type = "monthly"), "plot_data")$table)
plot.vostrel_backtest <- function(x, type = c("equity", "price", "monthly", "excursions"),
                                  main = NULL, log = NULL, benchmark = TRUE, ohlc = NULL,
                                  trade = NULL, tick_size = NULL, ...) {
  call <- current_call()
  type <- check_choice(type, "type", eval(formals()$type), call)
  data <- switch(type,
    equity = {
      if (!is.null(log)) check_flag(log, "log", call = call)
      check_flag(benchmark, "benchmark", call = call)
      plot_backtest_equity(x, main %||% "Equity curve", log = log, benchmark = benchmark,
                           call = call, ...)
    },
    price = plot_backtest_price(x, main %||% "Prices and trades", ohlc = ohlc, trade = trade,
                                tick_size = tick_size, call = call, ...),
    monthly = plot_backtest_monthly(x, main %||% "Monthly returns", call = call, ...),
    excursions = plot_backtest_excursions(x, main %||% "Trade excursions", ...)
  )
  plot_result(x, data)
}

# Whether equity curves can be drawn on a log scale: relative mode and no
# value at or below 0 (missing values are left out, -Inf is not).
equity_loggable <- function(relative, eq) {
  relative && !any(eq <= 0, na.rm = TRUE)
}

# The equity curve with the trades marked on it, the periods under water
# shaded and the benchmark beside it, and the drawdown in a panel below.
plot_backtest_equity <- function(x, main, log = NULL, benchmark = TRUE, call = caller_call(),
                                 ...) {
  eq <- as.numeric(x$equity)
  n <- length(eq)
  rel <- x$relative
  bench <- if (benchmark && is.list(x$benchmark)) as.numeric(x$benchmark$equity) else NULL
  if (length(bench) != n) bench <- NULL
  loggable <- equity_loggable(rel, c(eq, bench))
  if (is.null(log)) {
    log <- loggable && plot_log_called_for(c(eq, bench))
  } else if (log && !loggable) {
    abort_argument("log", "FALSE for an equity curve that is not above 0 throughout (absolute mode, or a ruined account)",
                   "TRUE", call)
  }
  dd <- as.numeric(x$drawdown)
  under <- plot_underwater(dd)
  at <- seq_len(n)
  ax <- plot_bar_axis(x$index, n)
  tr <- x$trades
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  # The two panels share the figure region the caller set (the whole device
  # by default), so that the plot can be placed next to others with
  # par(fig = ...).
  fig <- old$fig
  cut <- fig[3L] + 0.3 * (fig[4L] - fig[3L])
  ylim <- range(c(eq, bench), finite = TRUE)
  if (!all(is.finite(ylim))) ylim <- if (rel) c(0.5, 2) else c(-1, 1)
  ddp <- if (rel) 100 * dd else dd
  # only finite values: bars played with check_bars = FALSE can give an
  # infinite drawdown
  ddlim <- c(min(ddp[is.finite(ddp)], 0), 0)
  # One left margin for both panels, wide enough for the labels of either.
  left <- max(plot_value_margin(ylim, log), plot_value_margin(ddlim), 4.5)
  graphics::par(fig = c(fig[1:2], cut, fig[4L]), new = old$new, mar = c(0.5, left, 3, 1),
                las = 1)
  graphics::plot(at, eq, type = "n", xaxt = "n", yaxt = "n", xlab = "", ylab = "",
                 main = main, ylim = ylim, log = if (log) "y" else "", ...)
  yaxis <- plot_value_axis(paste0(if (rel) "equity" else "profit (money)",
                                  if (log) " (log scale)" else ""), log = log)
  if (nrow(under)) {
    # The band between the curve and its running peak: a strategy under
    # water most of the time would be covered by shading of the whole
    # panel's height.
    peak <- equity_peak(ifelse(is.na(eq), -Inf, eq), rel, x$capital %||% 1)
    ok <- is.finite(eq)
    graphics::polygon(c(at[ok], rev(at[ok])), c(peak[ok], rev(eq[ok])),
                      col = plot_colours[["under"]], border = NA)
  }
  graphics::abline(h = equity_flat(rel, x$capital %||% 1), col = "grey70", lty = 3)
  if (!is.null(bench)) graphics::lines(at, bench, col = plot_colours[["benchmark"]])
  graphics::lines(at, eq, col = "grey20")
  entries <- data.frame(bar = tr$Entry, side = ifelse(tr$Position > 0, "long", "short"))
  if (nrow(tr)) {
    long <- tr$Position > 0
    graphics::points(tr$Entry, eq[tr$Entry], pch = ifelse(long, 24, 25),
                     bg = ifelse(long, plot_colours[["long"]], plot_colours[["short"]]),
                     col = NA, cex = 0.8)
    graphics::points(tr$Exit, eq[tr$Exit], pch = 4, col = "grey40", cex = 0.6)
  }
  long <- tr$Position > 0
  shown <- c(nrow(tr) > 0 && any(long), nrow(tr) > 0 && any(!long), nrow(tr) > 0,
             !is.null(bench), nrow(under) > 0)
  if (any(shown)) {
    graphics::legend("topleft", bty = "n", cex = 0.8,
                     pch = c(24, 25, 4, NA, 15)[shown], lty = c(0, 0, 0, 1, 0)[shown],
                     pt.bg = c(plot_colours[["long"]], plot_colours[["short"]], NA, NA, NA)[shown],
                     col = c(NA, NA, "grey40", plot_colours[["benchmark"]],
                             plot_colours[["under"]])[shown],
                     legend = c("long entry", "short entry", "exit", "benchmark",
                                "under water")[shown])
  }
  graphics::par(fig = c(fig[1:2], fig[3L], cut), new = TRUE, mar = c(4, left, 0.5, 1))
  graphics::plot(at, ddp, type = "n", xaxt = "n", yaxt = "n", xlab = ax$xlab, ylab = "",
                 ylim = ddlim)
  dd_axis <- plot_value_axis(if (rel) "drawdown %" else "drawdown")
  plot_draw_axis(ax)
  if (n) {
    graphics::polygon(c(1, at, n), c(0, ddp, 0), col = "#E0707080", border = NA)
    graphics::lines(at, ddp, col = "firebrick")
  }
  list(type = "equity", at = at, equity = eq, benchmark = bench, drawdown = dd,
       underwater = under, entries = entries,
       exits = data.frame(bar = tr$Exit), log = log, axis = ax,
       yaxis = list(equity = yaxis, drawdown = dd_axis))
}

# The bar data behind a backtest for the price chart: the user's `ohlc`, or
# the bars the backtest holds.
plot_backtest_bars <- function(x, ohlc, call) {
  bars <- ohlc %||% x$bars
  if (is.null(bars)) {
    abort_argument("ohlc", "the bars the backtest was run on (the backtest does not hold them)",
                   "NULL", call)
  }
  if (is.list(bars) && !is.data.frame(bars) && is.matrix(bars$matrix)) bars <- bars$matrix
  p <- ohlc_prices(bars, "ohlc", call)
  if (p$n != length(x$returns)) {
    abort_argument("ohlc", sprintf("the bars the backtest was run on (%d bars)",
                                   length(x$returns)),
                   sprintf("bar data with %d bars", p$n), call)
  }
  p
}

# The tick the levels of `x` were rounded to: its own record, else (a
# stitched walk-forward backtest, which keeps none) the call's `tick_size`
# when that was a number, else none.
plot_backtest_tick <- function(x) {
  tick <- x$tick_size
  if (!isTRUE(tick > 0)) tick <- x$call$tick_size
  if (is.numeric(tick) && length(tick) == 1L && is.finite(tick)) abs(tick) else 0
}

# The stop, trailing stop and target of trade `k` at the levels the
# simulation sets: from the entry's reference price, rounded to the tick;
# the trailing stop bar by bar as the best price moves it (the level in
# force when each bar's extreme against the trade is reached).
plot_trade_levels <- function(tr, k, p, tick, entry) {
  price <- tr$EntryPrice[k]
  long <- tr$Position[k] > 0
  s <- if (long) -1 else 1
  sl <- tr$StopLoss[k]
  st <- tr$StopTrailing[k]
  pt <- tr$ProfitTarget[k]
  out <- list(trade = k, side = if (long) "long" else "short", entry_price = price,
              stop = if (is.na(sl)) NA_real_ else plot_level(s * abs(sl), price, tick),
              target = if (is.na(pt)) NA_real_ else plot_level(-s * abs(pt), price, tick),
              trail = data.frame(bar = integer(), level = double()))
  first <- tr$Entry[k] + if (identical(entry, "next_open")) 0L else 1L
  last <- tr$Exit[k]
  if (!is.na(st) && last >= first) {
    bars <- first:last
    ext <- if (long) p$high else p$low
    before <- c(price, ext[bars[-length(bars)]])
    best <- if (long) cummax(before) else cummin(before)
    # Each bar's open moves the stop before its extremes are reached, but
    # not on the bar entered at its open.
    opens <- p$open[bars]
    if (identical(entry, "next_open")) opens[1L] <- best[1L]
    best <- if (long) pmax(best, opens) else pmin(best, opens)
    best <- if (long) cummax(best) else cummin(best)
    out$trail <- data.frame(bar = bars, level = plot_level(s * abs(st), best, tick))
  }
  out
}

# The bars with the trades marked by side; with `trade`, zoomed on that
# trade with its levels drawn.
plot_backtest_price <- function(x, main, ohlc = NULL, trade = NULL, tick_size = NULL,
                                call = caller_call(), ...) {
  p <- plot_backtest_bars(x, ohlc, call)
  tr <- x$trades
  n <- p$n
  levels <- NULL
  from <- 1L
  to <- n
  if (!is.null(trade)) {
    if (!nrow(tr)) abort_argument("trade", "NULL for a backtest without trades", describe(trade), call)
    k <- check_whole(trade, "trade", lower = 1, call = call)
    if (k > nrow(tr)) {
      abort_argument("trade", sprintf("the number of a trade, from 1 to %d", nrow(tr)),
                     describe(trade), call)
    }
    tick <- if (is.null(tick_size)) plot_backtest_tick(x) else
      check_number(tick_size, "tick_size", lower = 0, call = call)
    levels <- plot_trade_levels(tr, k, p, tick, x$entry %||% "close")
    pad <- max(10L, tr$Exit[k] - tr$Entry[k])
    from <- max(1L, tr$Entry[k] - pad)
    to <- min(n, tr$Exit[k] + pad)
    main <- sprintf("%s: trade %d (%s)", main, k, levels$side)
  }
  bars <- seq.int(from, length.out = max(0L, to - from + 1L))
  style <- if (length(bars) <= 500L) "candles" else "close"
  ax <- plot_bar_axis(if (is.null(p$index)) NULL else p$index[bars], length(bars))
  ax$at <- ax$at + from - 1L
  if (is.null(p$index)) ax$labels <- format(ax$at, trim = TRUE)
  shown <- tr[tr$Exit >= from & tr$Entry <= to, , drop = FALSE]
  lv <- if (is.null(levels)) numeric() else c(levels$stop, levels$target, levels$trail$level)
  ylim <- range(if (style == "candles") c(p$low[bars], p$high[bars]) else p$close[bars], lv,
                finite = TRUE)
  if (!all(is.finite(ylim))) ylim <- c(0, 1)
  old <- graphics::par(las = 1, mar = c(4, max(plot_value_margin(ylim), 4.5), 3, 1))
  on.exit(graphics::par(old))
  graphics::plot(range(c(bars, from)), ylim, type = "n", xaxt = "n", yaxt = "n", xlab = ax$xlab,
                 ylab = "", main = main, ...)
  yaxis <- plot_value_axis("price")
  plot_draw_axis(ax)
  if (length(bars)) {
    if (style == "candles") {
      o <- p$open[bars]
      c <- p$close[bars]
      up <- c >= o
      w <- 0.35
      graphics::segments(bars, p$low[bars], bars, p$high[bars], col = "grey35")
      graphics::rect(bars - w, pmin(o, c), bars + w, pmax(o, c),
                     col = ifelse(up, "white", "grey35"), border = "grey35")
    } else {
      graphics::lines(bars, p$close[bars], col = "grey30")
    }
  }
  if (nrow(shown)) {
    long <- shown$Position > 0
    side_col <- ifelse(long, plot_colours[["long"]], plot_colours[["short"]])
    won <- shown$PnL %||% shown$Gain
    graphics::segments(shown$Entry, shown$EntryPrice, shown$Exit, shown$ExitPrice, lty = 3,
                       col = ifelse(won > 0, plot_colours[["won"]], plot_colours[["lost"]]))
    graphics::points(shown$Entry, shown$EntryPrice, pch = ifelse(long, 24, 25), bg = side_col,
                     col = "black", cex = 1)
    graphics::points(shown$Exit, shown$ExitPrice, pch = 4, col = side_col, lwd = 2, cex = 1)
  }
  if (!is.null(levels)) {
    k <- levels$trade
    span <- c(tr$Entry[k], tr$Exit[k])
    if (!is.na(levels$stop)) graphics::segments(span[1L], levels$stop, span[2L], levels$stop,
                                                col = "firebrick", lwd = 2, lty = 2)
    if (!is.na(levels$target)) graphics::segments(span[1L], levels$target, span[2L],
                                                  levels$target, col = "forestgreen", lwd = 2,
                                                  lty = 2)
    if (nrow(levels$trail)) {
      # Each bar's level holds over the bar's width.
      lv <- levels$trail$level
      graphics::lines(c(levels$trail$bar - 0.5, span[2L] + 0.5), c(lv, lv[length(lv)]),
                      type = "s", col = "darkorange", lwd = 2)
    }
  }
  leg <- c(long = "long entry", short = "short entry", exit = "exit", stop = "stop loss",
           trail = "trailing stop", target = "profit target")
  has <- c(long = any(shown$Position > 0), short = any(shown$Position < 0), exit = nrow(shown) > 0,
           stop = !is.null(levels) && !is.na(levels$stop),
           trail = !is.null(levels) && nrow(levels$trail) > 0,
           target = !is.null(levels) && !is.na(levels$target))
  if (any(has)) {
    graphics::legend("topleft", bty = "n", cex = 0.8, legend = leg[has],
                     pch = c(24, 25, 4, NA, NA, NA)[has], lty = c(0, 0, 0, 2, 1, 2)[has],
                     pt.bg = c(plot_colours[["long"]], plot_colours[["short"]], NA, NA, NA, NA)[has],
                     col = c("black", "black", "grey30", "firebrick", "darkorange",
                             "forestgreen")[has])
  }
  list(type = "price", style = style, bars = bars,
       entries = data.frame(bar = shown$Entry, price = shown$EntryPrice,
                            side = ifelse(shown$Position > 0, "long", "short")),
       exits = data.frame(bar = shown$Exit, price = shown$ExitPrice,
                          side = ifelse(shown$Position > 0, "long", "short")),
       levels = levels, axis = ax, yaxis = list(price = yaxis))
}

# The return of each month of a backtest, a row per year, with the year's
# return in a last column: compounded from the bar returns in relative
# mode, summed in money in absolute mode.
monthly_returns <- function(x, call = caller_call()) {
  index <- x$index
  if (!inherits(index, c("Date", "POSIXt"))) {
    vostrel_abort("A monthly table needs bars with times (Date or POSIXct); these bars have none.",
                  "argument", call = call, argument = "x")
  }
  r <- as.numeric(x$returns)
  year <- as.integer(format(index, "%Y"))
  month <- as.integer(format(index, "%m"))
  years <- sort(unique(year))
  agg <- if (x$relative) function(v) prod(1 + v) - 1 else sum
  out <- matrix(NA_real_, length(years), 13L,
                dimnames = list(as.character(years), c(month.abb, "Year")))
  cell <- tapply(r, list(factor(year, years), factor(month, 1:12)), agg)
  out[, 1:12] <- cell
  out[, 13L] <- vapply(years, function(y) agg(r[year == y]), 1)
  out
}

# The monthly returns as a coloured table.
plot_backtest_monthly <- function(x, main, call = caller_call(), ...) {
  tab <- monthly_returns(x, call)
  rel <- x$relative
  ny <- nrow(tab)
  # Months and years on scales of their own: a year's return would
  # otherwise wash out the colours of the months.
  shade <- function(v, scale) {
    s <- if (is.finite(scale) && scale > 0) pmax(-1, pmin(1, v / scale)) else 0 * v
    s[is.na(s)] <- 0
    up <- pmax(s, 0)
    down <- pmax(-s, 0)
    out <- grDevices::rgb(1 - 0.6 * up, 1 - 0.25 * up - 0.6 * down, 1 - 0.6 * up - 0.6 * down)
    out[is.na(v)] <- "grey92"
    out
  }
  # The largest finite return, NA where there is none (the returns of bars
  # left unchecked can all be NA), which leaves the cells unshaded.
  abs_max <- function(v) {
    v <- abs(v[is.finite(v)])
    if (length(v)) max(v) else NA_real_
  }
  col <- matrix("", ny, 13L)
  col[, 1:12] <- shade(tab[, 1:12], abs_max(tab[, 1:12]))
  col[, 13L] <- shade(tab[, 13L], abs_max(tab[, 13L]))
  # A month that lost less than 0.05 % reads "0.0", not "-0.0".
  pct <- round(100 * tab, 1)
  pct[!is.na(pct) & pct == 0] <- 0
  label <- if (rel) ifelse(is.na(tab), "", sprintf("%.1f", pct)) else
    ifelse(is.na(tab), "", formatC(tab, digits = 3, format = "g"))
  old <- graphics::par(mar = c(2, 4, 4, 1), las = 1)
  on.exit(graphics::par(old))
  graphics::plot(c(0.5, 13.5), c(0.5, ny + 0.5), type = "n", axes = FALSE, xlab = "",
                 ylab = "", xaxs = "i", yaxs = "i",
                 main = paste0(main, if (rel) " (%)" else " (money)"), ...)
  xs <- rep(1:13, each = ny)
  ys <- rep(ny:1, 13L)
  graphics::rect(xs - 0.5, ys - 0.5, xs + 0.5, ys + 0.5, col = col, border = "white")
  graphics::abline(v = 12.5, lwd = 2, col = "white")
  graphics::text(xs, ys, label, cex = if (ny > 15) 0.55 else 0.75)
  graphics::axis(3, at = 1:13, labels = colnames(tab), tick = FALSE, line = -0.5, cex.axis = 0.8)
  graphics::axis(2, at = ny:1, labels = rownames(tab), tick = FALSE, cex.axis = 0.8)
  list(type = "monthly", table = tab, labels = label, colours = col)
}

# Each trade's worst excursion against its best, winners and losers apart.
plot_backtest_excursions <- function(x, main, ...) {
  tr <- x$trades
  won <- (tr$PnL %||% tr$Gain) > 0
  data <- list(type = "excursions", mae = tr$MAE, mfe = tr$MFE, won = won)
  # A trade entered at a price of 0 (bars not checked) has no finite
  # excursion and no point to draw.
  shown <- is.finite(tr$MAE) & is.finite(tr$MFE)
  if (!any(shown)) {
    plot_empty(main, if (nrow(tr)) "no trade with finite excursions" else "no trades")
    return(data)
  }
  won <- !is.na(won[shown]) & won[shown]
  graphics::plot(100 * tr$MAE[shown], 100 * tr$MFE[shown], pch = 19, cex = 0.8,
                 col = ifelse(won, "#228B22B0", "#B22222B0"),
                 xlab = "MAE, worst excursion (%)", ylab = "MFE, best excursion (%)",
                 main = main, ...)
  graphics::abline(h = 0, v = 0, col = "grey70", lty = 3)
  graphics::legend("topleft", bty = "n", pch = 19, col = c(plot_colours[["won"]], plot_colours[["lost"]]),
                   legend = c(sprintf("won (%d)", sum(won)), sprintf("lost (%d)", sum(!won))))
  data
}
