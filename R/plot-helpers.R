# Pieces shared by the plots of backtests, sweeps and walk-forward tests:
# the time axis of bars, colours, and the record of what a plot drew.

# Bars are drawn at their count, 1 to n, so that nights, weekends and
# holidays take no width (on intraday bars an overnight gap would otherwise
# take half of it); the ticks sit on the first bar of each year, month, day
# or hour, whichever gives a readable number of them, and are labelled with
# that time. Returns list(at, labels, xlab).
plot_bar_axis <- function(index, n, max_ticks = 8L) {
  if (n == 0L) return(list(at = numeric(), labels = character(), xlab = "bar"))
  if (is.null(index) || !inherits(index, c("Date", "POSIXt", "yearmon", "yearqtr"))) {
    at <- pretty(c(1, n))
    at <- at[at >= 1 & at <= n]
    labels <- if (is.null(index)) format(at, trim = TRUE) else format(index[at])
    return(list(at = at, labels = labels, xlab = if (is.null(index)) "bar" else ""))
  }
  intraday <- inherits(index, "POSIXt") && n > 1L &&
    stats::median(diff(bar_time_seconds(utils::head(index, 1000L)))) < 86400
  units <- list(
    list(key = "%Y", label = "%Y"),
    list(key = "%Y-%m", label = "%b %Y"),
    list(key = "%Y-%m-%d", label = if (intraday) "%b %d" else "%Y-%m-%d"),
    # An hour's tick carries its day: "15:40, 09:30" alone does not say
    # that a night lies between them.
    list(key = "%Y-%m-%d %H", label = "%b %d %H:%M")
  )
  if (!inherits(index, "POSIXt")) units <- units[1:3]
  chosen <- NULL
  for (u in units) {
    starts <- which(!duplicated(format(index, u$key)))
    chosen <- list(at = starts, unit = u)
    if (length(starts) >= 3L) break
  }
  at <- chosen$at
  if (length(at) > max_ticks) at <- at[seq(1L, length(at), by = ceiling(length(at) / max_ticks))]
  list(at = at, labels = format(index[at], chosen$unit$label), xlab = "")
}

# Draws the x axis of bars from plot_bar_axis().
plot_draw_axis <- function(ax, side = 1, ...) {
  graphics::axis(side, at = ax$at, labels = ax$labels, ...)
}

# The y axis of a panel of values (equity, profit, drawdown): horizontal
# labels that format_axis() writes (1.5M, 1,500,000; never 1e+06), and the
# axis title beyond the widest of them, so that the two never overlap.
# plot_value_margin() gives the left margin, in lines, that the labels of
# values in `lim` need; set it before the panel is drawn. plot_value_axis()
# draws the axis on the current panel (drawn with yaxt = "n", ylab = "") and
# returns what it drew with the extents in inches, for checks: the labels,
# their widest width and height, the space between ticks, the distance
# from the panel of the labels' far edge and of the title's near edge, and
# the margin.
plot_value_ticks <- function(lim, log = FALSE) {
  lim <- sort(lim)
  at <- if (log) grDevices::axisTicks(log10(lim), log = TRUE) else pretty(lim)
  at[at >= lim[1L] - 1e-9 * abs(lim[1L]) & at <= lim[2L] + 1e-9 * abs(lim[2L])]
}

plot_value_label_gap <- 0.4

plot_value_margin <- function(lim, log = FALSE, cex = graphics::par("cex.axis")) {
  labels <- format_axis(plot_value_ticks(lim, log))
  w <- max(graphics::strwidth(labels, units = "inches", cex = cex), 0)
  # Ticks and labels take the first line (mgp), the labels their width,
  # then a gap, the title's line and a margin of its own.
  1 + w / graphics::par("csi") + plot_value_label_gap + 1.4
}

plot_value_axis <- function(ylab, log = FALSE, side = 2, col = NULL, ...) {
  at <- graphics::axTicks(side)
  usr <- graphics::par("usr")[if (side %in% c(2, 4)) 3:4 else 1:2]
  if (log) usr <- 10^usr
  at <- at[at >= min(usr) & at <= max(usr)]
  cex <- graphics::par("cex.axis") * graphics::par("cex")
  per_in <- graphics::par("pin")[2L] / diff(graphics::par("usr")[3:4])
  pos <- function(a) if (log) log10(a) else a
  # In a short panel every other tick, until the labels have room between
  # them (half a label's height at least).
  h <- graphics::strheight("0", units = "inches", cex = cex)
  while (length(at) > 2L && min(diff(pos(at))) * per_in < 1.5 * h) {
    # Keep the tick at 0 where there is one.
    first <- if (0 %in% at) 2L - which(at == 0)[1L] %% 2L else 1L
    at <- at[seq(first, length(at), by = 2L)]
  }
  labels <- format_axis(at)
  graphics::axis(side, at = at, labels = labels, las = 1, col.axis = col %||% graphics::par("col.axis"), ...)
  line_in <- graphics::par("csi")
  w <- max(graphics::strwidth(labels, units = "inches", cex = cex), 0)
  h <- max(graphics::strheight(labels, units = "inches", cex = cex), 0)
  title_line <- graphics::par("mgp")[2L] + w / line_in + plot_value_label_gap
  graphics::mtext(ylab, side = side, line = title_line, las = 0, cex = graphics::par("cex.lab"),
                  col = col %||% graphics::par("col.lab"))
  mar <- graphics::par("mai")[side]
  # The distance between ticks on the device, in inches.
  list(at = at, labels = labels, width = w, height = h,
       spacing = if (length(at) > 1L) min(diff(sort(pos(at)))) * per_in else Inf,
       labels_to = (graphics::par("mgp")[2L]) * line_in + w,
       title_from = title_line * line_in, title_to = (title_line + 1) * line_in,
       margin = mar)
}

# Whether an equity curve (and its benchmark) spans enough of a range to be
# drawn on a log scale: all above 0 and the largest at least this many
# times the smallest. On a linear axis a curve that stays near its start
# is flattened under one that grew that much.
plot_log_ratio <- 10

plot_log_called_for <- function(values) {
  v <- values[is.finite(values)]
  length(v) > 0L && all(v > 0) && max(v) / min(v) >= plot_log_ratio
}

# A title broken into lines that fit the width of the device (`main` split
# at spaces), so that a long title is not cut at the edges of a narrow
# figure; returns the lines joined by newlines.
plot_wrap_title <- function(main, cex = graphics::par("cex.main")) {
  width <- graphics::par("din")[1L] * 0.95
  out <- character()
  for (line in strsplit(main, "\n")[[1L]]) {
    words <- strsplit(line, " ", fixed = TRUE)[[1L]]
    cur <- ""
    for (w in words) {
      try_line <- if (nzchar(cur)) paste(cur, w) else w
      if (nzchar(cur) && graphics::strwidth(try_line, units = "inches", cex = cex,
                                            font = 2) > width) {
        out <- c(out, cur)
        cur <- w
      } else {
        cur <- try_line
      }
    }
    out <- c(out, cur)
  }
  paste(out, collapse = "\n")
}

# The colours of the two sides and of wins and losses.
plot_colours <- c(long = "forestgreen", short = "firebrick", won = "#228B22",
                  lost = "#B22222", under = "#E0707040", benchmark = "steelblue")

# The runs of bars under water (drawdown below 0): a data frame of their
# first and last bars.
plot_underwater <- function(drawdown) {
  under <- !is.na(drawdown) & drawdown < 0
  if (!any(under)) return(data.frame(from = integer(), to = integer()))
  r <- rle(under)
  ends <- cumsum(r$lengths)
  starts <- ends - r$lengths + 1L
  data.frame(from = as.integer(starts[r$values]), to = as.integer(ends[r$values]))
}

# A plot method's result: the object, carrying what was drawn in the
# attribute "plot_data", so that tests (and users who want the numbers
# behind a figure) can read it.
plot_result <- function(x, data) {
  attr(x, "plot_data") <- data
  invisible(x)
}

# The levels `distance` away from each of `price` (1 + distance times the
# price; -0.05 is 5 % below), rounded to `tick` by the same native code that
# sets the levels of a backtest's trades, negative prices mirrored as the
# ledger mirrors them: the chart cannot disagree with the trades.
plot_level <- function(distance, price, tick) {
  .Call("vostrel_tradeLevelsInterface", as.double(distance), as.double(price),
        as.double(tick), TRUE, PACKAGE = "vostrel")
}

# An empty panel with a note in its middle, for plots with nothing to show.
plot_empty <- function(main, note) {
  graphics::plot.new()
  graphics::title(main = main)
  graphics::text(0.5, 0.5, note, col = "grey40")
}
