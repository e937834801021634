# Figures, spans and directions as text, for the printed output of
# backtests and sweeps.

# The bars a backtest `x` covers, for headers:
# "1258 bars from 2014-01-02 to 2018-12-31" or "1258 bars".
span_text <- function(x) {
  n <- length(x$returns)
  txt <- sprintf("%d bar%s", n, if (n == 1L) "" else "s")
  if (!is.null(x$index) && n > 0L) {
    txt <- sprintf("%s from %s to %s", txt, format(x$index[1L]), format(x$index[n]))
  }
  txt
}

# Fractions as per cent with two decimals, NA as "NA".
# A fraction that rounds to 0 prints "0.00%", not "-0.00%".
format_pct <- function(v) {
  p <- round(100 * v, 2)
  p[!is.na(p) & p == 0] <- 0
  ifelse(is.na(v), "NA", sprintf("%.2f%%", p))
}

# Numbers with a fixed number of decimals, NA as "NA".
format_number <- function(v, digits = 2) {
  ifelse(is.na(v), "NA", formatC(v, format = "f", digits = digits))
}

# Counts as whole numbers, NA as "NA".
format_count <- function(v) {
  ifelse(is.na(v), "NA", format(v, scientific = FALSE, trim = TRUE))
}

# A return or a drawdown in the unit of the mode: per cent in relative mode,
# money in absolute mode.
format_amount <- function(v, relative) {
  if (relative) format_pct(v) else format_number(v, 4)
}

# An amount of money: four significant digits, thousands separated.
format_money <- function(v) {
  ifelse(is.na(v), "NA", format(signif(v, 4), big.mark = ",", scientific = FALSE, trim = TRUE))
}

# The account's events worth a line of their own: fees paid, trades
# skipped, ruin. `x` is a backtest; returns a character vector, empty when
# there is nothing to say.
account_notes <- function(x) {
  notes <- character()
  fees <- x$fees %||% 0
  # The ledgers give every trade its fees (a fill at a missing price is an
  # error, an entry whose units are not finite is skipped), so a missing sum
  # comes from a trade table that lacks some, such as one built by hand.
  if (is.na(fees)) {
    notes <- c(notes, "fees paid unknown (a trade's fees are missing)")
  } else if (fees > 0) {
    notes <- c(notes, sprintf("fees paid %s (%s of the starting capital)", format_money(fees),
                              format_pct(fees / (x$capital %||% 1))))
  }
  skipped <- x$skipped %||% 0L
  if (isTRUE(skipped > 0L)) {
    notes <- c(notes, sprintf("%d trade%s not entered (no units to buy, or the account ruined)",
                              skipped, if (skipped == 1L) "" else "s"))
  }
  cancelled <- x$cancelled %||% 0L
  if (isTRUE(cancelled > 0L)) {
    notes <- c(notes, sprintf("%d entry order%s cancelled unfilled", cancelled,
                              if (cancelled == 1L) "" else "s"))
  }
  financing <- x$financing %||% 0
  if (isTRUE(financing != 0)) {
    notes <- c(notes, sprintf("financing %s %s", if (financing > 0) "paid" else "earned",
                              format_money(abs(financing))))
  }
  ruined <- x$ruined %||% NA_integer_
  if (!is.na(ruined)) {
    when <- if (is.null(x$index)) sprintf("bar %d", ruined) else format(x$index[ruined])
    notes <- c(notes, sprintf("the account was ruined (equity 0 or less) on %s and opened no trade after it",
                              when))
  }
  notes
}

# Whether the Sharpe ratio of backtest `x` is annualised.
sharpe_basis_text <- function(x) {
  if (is.null(x$periods_per_year)) "per bar" else "annualised"
}

# Which way a statistic is better, for headers: "higher is better".
direction_text <- function(metric) {
  if (metric %in% stat_lower_better) "lower is better" else "higher is better"
}

# Numbers as the labels of an axis: thousands separated, and from a million
# on in millions or billions ("1.5M", "2B"), with the fewest decimals that
# show every tick as it is (ticks are round numbers). Never scientific
# notation.
format_axis <- function(v) {
  out <- rep("", length(v))
  ok <- is.finite(v)
  if (!any(ok)) return(out)
  big <- max(abs(v[ok]))
  scale <- if (big >= 1e9) c(1e9, "B") else if (big >= 1e6) c(1e6, "M") else c(1, "")
  s <- v[ok] / as.numeric(scale[1L])
  lab <- formatC(s, format = "f", digits = price_digits(s, most = 6L), big.mark = ",")
  out[ok] <- paste0(sub("^-(0(\\.0*)?)$", "\\1", lab), scale[2L])
  out
}

# The decimals that show prices `v` exactly: those of the tick when there is
# one, else the fewest (at most `most`) that print every price as it is.
price_digits <- function(v, tick = 0, most = 8L) {
  exact <- function(p, d) all(abs(round(p, d) - p) <= 1e-9 * pmax(1, abs(p)))
  ref <- if (is.numeric(tick) && length(tick) == 1L && is.finite(tick) && tick > 0) tick else
    v[is.finite(v)]
  for (d in 0:most) if (exact(ref, d)) return(d)
  most
}

# Prices to `digits` decimals, money to the cent and units in full, with
# thousands separated and NA as "NA": the cells of a trade table a reader
# reconciles a statement from.
format_price <- function(v, digits) {
  ifelse(is.na(v), "NA", formatC(v, format = "f", digits = digits, big.mark = ","))
}

format_cents <- function(v) format_price(v, 2L)

# Units to six decimals at most (fractional units are sizes, not prices),
# without trailing zeros: a whole number of units prints whole.
format_units <- function(v) {
  out <- vapply(v, function(u) format(round(u, 6), digits = 15, big.mark = ",",
                                      scientific = FALSE, trim = TRUE), "")
  out[is.na(v)] <- "NA"
  out
}

# How each statistic of backtest_stats() and benchmark_stats() reads: a
# count, bars held, a fraction shown as per cent, an amount (per cent in
# relative mode, money in absolute mode), money, or a ratio. The reports,
# summary(pf) and the benchmark table all format through format_stat().
stat_kinds <- c(
  trades = "count", long_trades = "count", short_trades = "count",
  max_consecutive_losses = "count", longest_drawdown_bars = "count", avg_bars = "bars",
  win_rate = "percent", avg_gain = "percent", median_gain = "percent", exposure = "percent",
  avg_win = "percent", avg_loss = "percent",
  total_return = "amount", annual_return = "amount", annual_volatility = "amount",
  max_drawdown = "amount", ulcer_index = "amount", alpha = "amount", tracking_error = "amount",
  expectancy = "money", fees = "money"
)

# The kind of statistic `name`: "ratio" for those not listed.
stat_kind <- function(name) {
  k <- unname(stat_kinds[name])
  ifelse(is.na(k), "ratio", k)
}

# Whether statistic `name` shows as per cent in mode `relative`.
stat_is_percent <- function(name, relative) {
  k <- stat_kind(name)
  k == "percent" | (k == "amount" & relative)
}

# The values `v` of statistics `name` as text; money to `cents` decimals
# (a number means those decimals, NULL four significant digits).
format_stat <- function(name, v, relative, cents = NULL) {
  v <- as.numeric(v)
  name <- rep_len(name, length(v))
  vapply(seq_along(v), function(i) {
    if (is.na(v[i])) return("NA")
    switch(stat_kind(name[i]),
           count = format_count(round(v[i])),
           bars = if (v[i] == round(v[i])) format_count(v[i]) else format_number(v[i], 1),
           percent = format_pct(v[i]),
           amount = format_amount(v[i], relative),
           money = if (is.null(cents)) format_money(v[i]) else format_price(v[i], cents),
           format_number(v[i], 4))
  }, "")
}
