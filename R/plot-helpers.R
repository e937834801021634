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
    stats::median(diff(as.numeric(utils::head(index, 1000L)))) < 86400
  units <- list(
    list(key = "%Y", label = "%Y"),
    list(key = "%Y-%m", label = "%b %Y"),
    list(key = "%Y-%m-%d", label = if (intraday) "%b %d" else "%Y-%m-%d"),
    list(key = "%Y-%m-%d %H", label = "%H:%M")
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
