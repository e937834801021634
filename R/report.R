# One-file HTML reports of backtests, sweeps and walk-forward tests: the
# tables and the figures in a single page that opens offline, with no
# external file, no CDN and no script beyond a few inline lines that record
# whether the page and its images loaded.

#' Write a report of a backtest, a sweep or a walk-forward test
#'
#' Writes one self-contained HTML file. For a [backtest()] it holds the
#' table of [backtest_stats()], the comparison with the benchmark (when the
#' backtest has one), the equity curve with its drawdown, the prices with
#' the trades (when the bars are given in `ohlc` or held by the backtest),
#' the monthly returns (when the bars have times), the exit reasons, the
#' excursions, and the table of trades, and with `scaling = "adjust"` the
#' table of fills. For a [sweep_backtest()] result it
#' holds the best parameter set, the heat map of the metric and how it
#' varies with each parameter; for a [walk_forward()] result the windows
#' with their chosen parameters, the metric in and out of sample and the
#' stitched out-of-sample backtest.
#'
#' The figures are embedded in the file as SVG (PNG where R has no cairo),
#' so the page can be mailed or archived as it is and opens without a
#' network.
#'
#' @param x A [backtest()], [sweep_backtest()] or [walk_forward()] result.
#' @param file The file to write.
#' @param title The page's title; a default says what is reported.
#' @param ohlc For a backtest, the bars it was run on, for the price chart
#'   (unless the backtest holds them); `NULL` leaves the chart out.
#' @param max_trades The most trades (and fills) to list in the table (the
#'   first ones); the figures use them all.
#' @param ... Unused.
#' @return The path of the file written, invisibly.
#' @export
#' @examples
#' ind <- rep(c(0, 1, 1, 1, 0, -1, -1, 0), length.out = nrow(aapl))
#' bt <- backtest(aapl, ind, stop_loss = 0.02)
#' file <- backtest_report(bt, tempfile(fileext = ".html"), ohlc = aapl)
#' file
backtest_report <- function(x, file = "report.html", ...) {
  UseMethod("backtest_report")
}

#' @export
backtest_report.default <- function(x, file = "report.html", ...) {
  call <- current_call()
  abort_argument("x", "a backtest, a sweep or a walk-forward result", describe(x), call)
}

#' @rdname backtest_report
#' @export
backtest_report.vostrel_backtest <- function(x, file = "report.html", title = NULL, ohlc = NULL,
                                             max_trades = 1000L, ...) {
  call <- current_call()
  report_check_file(file, call)
  max_trades <- check_whole(max_trades, "max_trades", lower = 0, call = call)
  if (!is.null(ohlc)) plot_backtest_bars(x, ohlc, call)
  title <- report_title(title, "Backtest report", call)
  report_write(file, title, span_text(x), report_backtest_sections(x, ohlc, max_trades))
}

#' @rdname backtest_report
#' @export
backtest_report.vostrel_sweep <- function(x, file = "report.html", title = NULL, ...) {
  call <- current_call()
  report_check_file(file, call)
  title <- report_title(title, "Sweep report", call)
  s <- summary(x)
  metric <- s$metric
  rel <- attr(x, "call")$relative %||% TRUE
  rel <- !identical(rel, FALSE)
  params <- attr(x, "parameters")
  rows <- as.data.frame(unclass(x), stringsAsFactors = FALSE, row.names = row.names(x))
  # The best set down the page, a row per parameter and statistic, so that
  # it fits whatever the number of columns; the top sets with the metric
  # they are sorted by first, the parameters, then the main figures.
  best <- s$best[setdiff(names(s$best), "error")]
  best_rows <- if (nrow(best)) {
    nm <- names(best)
    vals <- vapply(nm, function(f) {
      v <- best[[f]][1L]
      if (is.numeric(v) && f %in% stat_names) format_stat(f, v, rel) else report_format(v)
    }, "")
    report_table(data.frame(column = nm, value = unname(vals)), class = "best",
                 cell_class = list(value = ifelse(nm %in% stat_names & stat_is_percent(nm, rel),
                                                  "pct", "num")))
  } else report_paragraph("No parameter sets.")
  top_cols <- unique(c(metric, params, intersect(report_sweep_columns, names(rows))))
  spread <- data.frame(quantile = names(s$spread), value = unname(s$spread))
  sections <- c(
    report_section("Best parameter set", c(
      report_paragraph(sprintf("%d parameter sets over %d bars, %s%s.", s$sets,
                               s$n, sweep_order_text(x),
                               if (s$failed) sprintf("; %d failed", s$failed) else "")),
      best_rows)),
    report_section(sprintf("%s over the parameters", metric), c(
      report_figure(function() plot(x), sprintf("%s over the parameters", metric)),
      report_stat_frame(spread, rel, kinds = c(value = metric),
                        caption = sprintf("Spread of %s over the sets", metric)))),
    if (length(s$by_parameter)) report_section(sprintf("%s by parameter", metric),
      unlist(lapply(names(s$by_parameter), function(p) {
        report_stat_frame(s$by_parameter[[p]], rel, kinds = c(median = metric, best = metric),
                          caption = sprintf("%s by %s", metric, p))
      }))),
    report_section("Top sets", c(
      report_paragraph(sprintf("The first %d of %d sets, by %s; every column is in the sweep itself.",
                               min(20L, nrow(rows)), nrow(rows), metric)),
      report_stat_frame(utils::head(rows[top_cols], 20L), rel, class = "top")))
  )
  report_write(file, title, sprintf("%d parameter sets", s$sets), sections)
}

# The figures of a sweep's rows the report lists after the metric and the
# parameters.
report_sweep_columns <- c("trades", "total_return", "max_drawdown", "sharpe", "win_rate")

#' @rdname backtest_report
#' @param min_trades For a walk-forward test, the fewest trades in its
#'   training bars a window's chosen set should rest on: windows whose
#'   choice rests on fewer are flagged with a warning in the report.
#' @export
backtest_report.vostrel_walk_forward <- function(x, file = "report.html", title = NULL,
                                                 min_trades = 10L, ...) {
  call <- current_call()
  report_check_file(file, call)
  min_trades <- check_whole(min_trades, "min_trades", lower = 0, call = call)
  title <- report_title(title, "Walk-forward report", call)
  s <- summary(x)
  bt <- x$backtest
  rel <- bt$relative
  windows <- s$windows
  # The test stretch by its times where the bars have them (the bars are in
  # each window's heading).
  if ("test_from" %in% names(windows)) windows$test_start <- windows$test_end <- NULL
  windows$trades_in_sample <- walk_training_trades(x)
  windows$trades_out_of_sample <- walk_test_trades(x, lengths = TRUE)
  thin <- which(!is.na(windows$trades_in_sample) & windows$trades_in_sample < min_trades)
  warn <- if (length(thin)) {
    report_warning(sprintf(
      "The choice of window%s %s rests on fewer than %d trades in the training bars (%s): too few to tell skill from luck.",
      if (length(thin) == 1L) "" else "s", paste(windows$window[thin], collapse = ", "),
      min_trades, paste(sprintf("window %d: %d", windows$window[thin],
                                windows$trades_in_sample[thin]), collapse = "; ")))
  }
  kinds <- c(in_sample = x$metric, out_of_sample = x$metric)
  per_window <- walk_test_trades(x)
  sections <- c(
    report_section("Windows and chosen parameters", c(
      report_paragraph(sprintf(
        "%d windows of %s and %d test bars, chosen by %s; the chosen parameters changed %d time%s.",
        nrow(s$windows), s$training, x$test, x$metric, s$changes, if (s$changes == 1L) "" else "s")),
      warn,
      report_stat_frame(windows, rel, kinds = kinds))),
    report_section(sprintf("%s in and out of sample", x$metric),
                   report_figure(function() plot(x), "Out-of-sample equity and metric per window",
                                 height = 6)),
    report_section("Out-of-sample backtest", c(
      report_stats_table(bt),
      report_figure(function() plot(bt, main = "Stitched out-of-sample equity"),
                    "Stitched out-of-sample equity"))),
    report_section("Trades of each window", unlist(lapply(seq_along(per_window), function(k) {
      w <- x$windows[k, ]
      head <- sprintf("Window %d: test bars %d to %d%s, %d trade%s", w$window, w$test_start,
                      w$test_end, if (!is.null(w$test_from)) sprintf(" (%s to %s)",
                      format(w$test_from), format(w$test_to)) else "",
                      nrow(per_window[[k]]), if (nrow(per_window[[k]]) == 1L) "" else "s")
      c(sprintf("<h3>%s</h3>", html_escape(head)),
        report_trades(bt, 200L, per_window[[k]], sprintf("trades-window-%d", w$window)))
    })))
  )
  report_write(file, title, span_text(bt), sections)
}

# The trades of the chosen set in each window's training bars: those the
# window's choice rests on (NA where no set was chosen).
walk_training_trades <- function(x) {
  vapply(seq_along(x$sweeps), function(k) {
    sw <- x$sweeps[[k]]
    row <- x$windows$grid_row[k]
    if (is.na(row) || is.null(sw) || !"trades" %in% names(sw)) return(NA_integer_)
    at <- match(as.character(row), row.names(sw))
    if (is.na(at)) NA_integer_ else as.integer(sw$trades[at])
  }, integer(1))
}

# The trades of the stitched backtest entered in each window's test bars:
# a list of trade tables, or with `lengths` their counts.
walk_test_trades <- function(x, lengths = FALSE) {
  tr <- x$backtest$trades
  w <- x$windows
  # Bar 1 of the stitched backtest is the last training bar of window 1.
  entry <- tr$Entry + x$first_bar - 1L
  out <- lapply(seq_len(nrow(w)), function(k) {
    tr[entry >= w$test_start[k] - (k == 1L) & entry <= w$test_end[k], , drop = FALSE]
  })
  if (lengths) vapply(out, nrow, integer(1)) else out
}

report_warning <- function(text) paste0("<p class=\"warning\">", html_escape(text), "</p>")

#' @rdname backtest_report
#' @export
backtest_report.vostrel_portfolio <- function(x, file = "report.html", title = NULL, ohlc = NULL,
                                              max_trades = 1000L, ...) {
  call <- current_call()
  report_check_file(file, call)
  max_trades <- check_whole(max_trades, "max_trades", lower = 0, call = call)
  title <- report_title(title, "Portfolio report", call)
  if (!is.null(ohlc)) x$benchmark <- portfolio_equal_weight(x, ohlc, call)
  report_write(file, title, sprintf("%d instruments, %s", length(x$symbols), span_text(x)),
               report_backtest_sections(x, NULL, max_trades))
}

# ---- the sections of a backtest's report ------------------------------

report_backtest_sections <- function(x, ohlc, max_trades) {
  tr <- x$trades
  has_times <- inherits(x$index, c("Date", "POSIXt"))
  bars_known <- !is.null(ohlc %||% x$bars)
  portfolio <- inherits(x, "vostrel_portfolio")
  # A backtest's summary, also of a portfolio, whose own summary lacks the
  # exit reasons and excursions the report shows.
  s <- summary.vostrel_backtest(x)
  notes <- account_notes(x)
  eq <- c(as.numeric(x$equity), if (is.list(x$benchmark)) as.numeric(x$benchmark$equity))
  loggable <- length(eq) && equity_loggable(x$relative, eq)
  auto_log <- loggable && plot_log_called_for(eq)
  # The equity of a backtest, also of a portfolio with its benchmark: the
  # backtest's own figure, on the scale the range calls for, and the other
  # scale beside it where both can be drawn.
  equity <- function(log, label) report_figure(function() {
    plot_backtest_equity(x, label, log = log)
  }, label, height = 6)
  c(
    report_section("Summary", c(
      report_paragraph(sprintf("%s returns; %s.", if (x$relative) "Relative" else "Absolute",
                               if (identical(x$entry, "next_open")) "fills at the next bar's open"
                               else "fills at the close of the signal bar")),
      if (!is.null(x$call)) report_code(paste(deparse(x$call, width.cutoff = 100L),
                                               collapse = "\n")),
      report_stats_table(x),
      if (portfolio) report_paragraph(portfolio_exposure_text(x)),
      if (length(notes)) report_paragraph(paste("Note:", notes)))),
    if (is.list(x$benchmark)) report_section("Benchmark", report_benchmark(x, s))
    else if (portfolio) report_section("Benchmark", report_paragraph(
      "Pass the universe's bars in `ohlc` to compare the portfolio with an equal-weight buy and hold of its instruments.")),
    report_section("Equity and drawdown", c(
      equity(auto_log, if (auto_log) "Equity curve (log scale)" else "Equity curve"),
      if (loggable) equity(!auto_log, if (auto_log) "Equity curve (linear scale)" else
        "Equity curve (log scale)"))),
    if (portfolio) c(
      report_section("Instruments", c(
        report_stat_frame(x$instruments, x$relative, class = "instruments",
                          kinds = c(contribution = "win_rate", pnl = "fees"),
                          cents = money_digits(x$capital)),
        report_figure(function() plot(x, type = "contribution"),
                      "Contribution of each instrument", height = 4.5))),
      report_section("Cash", report_figure(function() plot(x, type = "cash"),
                                           "Cash as a share of the equity", height = 3.5))),
    report_section("Prices and trades", if (portfolio) {
      report_paragraph("Each instrument's trades on its prices: plot(backtest(bars, indicator), type = \"price\") on the instrument's bars.")
    } else if (bars_known) {
      report_figure(function() plot(x, type = "price", ohlc = ohlc), "Prices and trades")
    } else {
      report_paragraph("Pass the bars in `ohlc` to draw the trades on the prices.")
    }),
    report_section("Monthly returns", if (has_times && length(x$returns)) {
      tab <- monthly_returns(x)
      # The backtest's own figures, drawn directly: a portfolio, a backtest
      # too, has plot types of its own in their place.
      report_figure(function() plot_backtest_monthly(x, "Monthly returns"), "Monthly returns",
                    height = max(2.5, 1.2 + 0.4 * nrow(tab)))
    } else {
      report_paragraph("The bars have no times: no monthly table.")
    }),
    report_section("Exit reasons and excursions", c(
      if (nrow(s$reasons)) report_table(s$reasons) else report_paragraph("No trades."),
      report_figure(function() plot_backtest_excursions(x, "Trade excursions"), "Trade excursions",
                    width = 6,
                    height = 5),
      if (nrow(tr)) report_table(data.frame(excursion = rownames(s$excursions),
                                            as.data.frame(s$excursions, check.names = FALSE),
                                            check.names = FALSE),
                                 caption = "Excursions (quantiles)", percent = TRUE))),
    report_section(sprintf("Trades (%d)", nrow(tr)), report_trades(x, max_trades)),
    if (!is.null(x$fills)) report_section(sprintf("Fills (%d)", nrow(x$fills)),
                                          report_fills(x, max_trades))
  )
}

# What a portfolio's exposure means, in words and in its own figures.
portfolio_exposure_text <- function(x) {
  e <- x$stats$exposure
  k <- length(x$symbols)
  sprintf(paste(
    "Exposure is the share of the bars with a trade open, counted for each instrument and",
    "summed over the %d instruments: %s means that on average %s of the %d instruments held a",
    "position (%s at most). An instrument's exposure in the table is the share of its own bars",
    "it held a position on."), k, format_pct(e), format_number(e, 1), k, format_pct(k))
}

# An equal-weight buy and hold of a portfolio's universe `bars` (a named
# list of bar data, as given to backtest_portfolio()), as a backtest's
# benchmark element: the capital split equally at the first time, each
# part held in its instrument from the instrument's first bar (in cash
# before it) and valued at its last close.
portfolio_equal_weight <- function(x, bars, call) {
  symbols <- x$symbols
  if (!is.list(bars) || inherits(bars, "zoo") || !all(symbols %in% names(bars))) {
    abort_argument("ohlc", sprintf("the portfolio's universe, a list of bar data named %s",
                                   paste(symbols, collapse = ", ")), describe(bars), call)
  }
  n <- length(x$equity)
  growth <- vapply(symbols, function(sym) {
    p <- ohlc_prices(bars[[sym]], "ohlc", call)
    at <- if (is.null(x$index) || is.null(p$index)) seq_len(n) else
      findInterval(bar_time_numbers(x$index), bar_time_numbers(p$index))
    if (length(at) != n || (is.null(x$index) && p$n != n)) {
      abort_argument("ohlc", "the bars the portfolio was run on",
                     sprintf("bar data with %d bars for %s", p$n, sym), call)
    }
    close <- p$close
    first <- close[which(is.finite(close) & close > 0)[1L]]
    g <- rep(1, n)
    held <- at > 0
    g[held] <- close[at[held]] / first
    g[!is.finite(g)] <- 1
    g
  }, numeric(n))
  if (!is.matrix(growth)) growth <- matrix(growth, nrow = n)
  benchmark_series(rowMeans(growth), "equal-weight buy and hold", x$relative, x$capital %||% 1)
}

# The statistics of a backtest as a two-column table, each value in its
# unit (per cent, money, a count or a ratio).
report_stats_table <- function(x) {
  st <- backtest_stats(x)
  values <- unlist(lapply(st, `[`, 1L))
  report_table(data.frame(statistic = names(st),
                          value = format_stat(names(st), values, x$relative,
                                              money_digits(x$capital))),
               class = "stats",
               cell_class = list(value = ifelse(stat_is_percent(names(st), x$relative), "pct",
                                                "num")))
}

# What the figures of benchmark_stats() that compare the two series mean:
# they are the strategy's, measured against the benchmark.
report_relative_figures <- c(
  beta = "how far the strategy moves with the benchmark (1: as much)",
  alpha = "the strategy's return beyond what its beta to the benchmark explains",
  correlation = "how closely the strategy's returns follow the benchmark's",
  tracking_error = "the volatility of the strategy's returns less the benchmark's",
  information_ratio = "the strategy's return beyond the benchmark's per unit of tracking error"
)

# The strategy next to its benchmark: the figures both have side by side,
# then in a table of its own the figures of the strategy measured against
# the benchmark (beta, alpha and the like), which are the strategy's and
# not the benchmark's own. A benchmark the summary has no row for is
# compared by the return and deepest drawdown of the two curves.
report_benchmark <- function(x, s) {
  b <- s$benchmark
  rel <- x$relative
  if (!is.null(b) && length(b)) {
    label <- as.character(b$benchmark %||% "benchmark")[1L]
    against <- intersect(names(report_relative_figures), names(b))
    figs <- setdiff(names(b), c("benchmark", against))
    own <- vapply(figs, function(f) if (f %in% names(s$stats)) format_stat(f, s$stats[[f]][1L], rel)
                  else "", character(1))
    other <- vapply(figs, function(f) format_stat(f, b[[f]][1L], rel), character(1))
    rows <- data.frame(figure = figs, strategy = unname(own), benchmark = unname(other))
    names(rows)[3L] <- label
    pct <- ifelse(stat_is_percent(figs, rel), "pct", "num")
    cl <- list(strategy = pct)
    cl[[label]] <- pct
    side <- report_table(rows, class = "benchmark", cell_class = cl)
    if (!length(against)) return(side)
    vals <- vapply(against, function(f) format_stat(f, b[[f]][1L], rel), character(1))
    measured <- data.frame(figure = against, strategy = unname(vals),
                           meaning = unname(report_relative_figures[against]))
    per <- if (is.null(x$periods_per_year)) "per bar" else "annualised"
    return(c(side, report_table(
      measured, class = "against",
      caption = sprintf("The strategy measured against %s (%s)", label, per),
      cell_class = list(strategy = ifelse(stat_is_percent(against, rel), "pct", "num"),
                        meaning = "text"))))
  }
  capital <- x$capital %||% 1
  start <- equity_flat(x$relative, capital)
  curve <- function(e) {
    e <- as.numeric(e)
    if (!length(e)) return(c(NA_real_, NA_real_))
    total <- if (x$relative) e[length(e)] / start - 1 else e[length(e)] - start
    c(total, -min(equity_drawdown(e, x$relative, capital)))
  }
  figs <- c("total_return", "max_drawdown")
  pct <- ifelse(stat_is_percent(figs, rel), "pct", "num")
  report_table(data.frame(figure = figs,
                          strategy = format_stat(figs, curve(x$equity), rel),
                          benchmark = format_stat(figs, curve(x$benchmark$equity), rel)),
               class = "benchmark", cell_class = list(strategy = pct, benchmark = pct))
}

# ---- the trade table ---------------------------------------------------

# The columns of a trade table by how they read, and the order they are
# shown in: when and which way first, then what a statement shows (units,
# fills, fees, profit), then the rest.
report_trade_first <- c("Symbol", "EntryTime", "ExitTime", "Position", "Units", "EntryFill",
                        "ExitFill", "Fees", "PnL", "Return")
report_trade_prices <- c("EntryPrice", "ExitPrice", "MinPrice", "MaxPrice", "EntryFill",
                         "ExitFill")
report_trade_money <- c("Fees", "PnL", "Financing")
report_trade_percent <- c("Return", "Gain", "MAE", "MFE", "StopLoss", "StopTrailing",
                          "ProfitTarget")

# The decimals of money: cents, and more on an account of a few units of
# money (relative mode starts from 1 by default), where cents say nothing.
money_digits <- function(capital) {
  capital <- abs(capital %||% 1)
  if (!is.finite(capital) || capital <= 0) return(2L)
  as.integer(2L + max(0, 2 - floor(log10(capital))))
}

# The decimals of the prices of backtest `x`: those of its tick, else the
# precision of its bars' closes, else of the trades' own prices.
report_price_digits <- function(x) {
  tick <- plot_backtest_tick(x)
  ref <- if (length(x$close)) as.numeric(x$close) else
    c(x$trades$EntryPrice, x$trades$ExitPrice)
  price_digits(ref, tick, most = 6L)
}

# The trades of `x` as an HTML table: prices to the tick, money to the
# cent, units in full, returns as per cent, the statement's columns first;
# the first `max_trades` rows, with a link that downloads them all as CSV.
report_trades <- function(x, max_trades, tr = x$trades, name = "trades") {
  if (!nrow(tr)) return(report_paragraph("No trades."))
  cols <- c(intersect(report_trade_first, names(tr)), setdiff(names(tr), report_trade_first))
  shown <- utils::head(tr[cols], max_trades)
  digits <- report_price_digits(x)
  mdigits <- money_digits(x$capital)
  cells <- list()
  cls <- list()
  for (nm in names(shown)) {
    v <- shown[[nm]]
    if (nm %in% report_trade_prices) cells[[nm]] <- format_price(v, digits)
    else if (nm %in% report_trade_money) cells[[nm]] <- format_price(v, mdigits)
    else if (nm == "Units") cells[[nm]] <- format_units(v)
    else if (nm %in% report_trade_percent) {
      cells[[nm]] <- format_pct(v)
      cls[[nm]] <- "pct"
    }
  }
  c(if (nrow(tr) > max_trades) report_paragraph(sprintf("The first %d of %d trades.",
                                                        max_trades, nrow(tr))),
    report_csv_link(x, tr, name),
    report_table(shown, class = "trades", cells = cells, cell_class = cls))
}

# The fills of a backtest with scaling, the first `max_fills`, in their own
# order: prices to the tick, fees to the cent, units in full.
report_fills <- function(x, max_fills) {
  f <- utils::head(x$fills, max_fills)
  cells <- list(Units = format_units(f$Units), Price = format_price(f$Price, report_price_digits(x)),
                Fees = format_price(f$Fees, money_digits(x$capital)))
  c(if (nrow(x$fills) > max_fills) report_paragraph(sprintf("The first %d of %d fills.",
                                                            max_fills, nrow(x$fills))),
    report_table(f, class = "trades", cells = cells))
}

# A link that downloads trades `tr` of backtest `x` as a CSV file embedded
# in the page (a data: URI), as write_trades() writes them.
report_csv_link <- function(x, tr, name) {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  x$trades <- tr
  write_trades(x, path, what = "trades")
  bytes <- readBin(path, "raw", file.info(path)$size)
  sprintf("<p><a class=\"csv\" download=\"%s.csv\" href=\"data:text/csv;base64,%s\">Download all %d trades as CSV</a></p>",
          html_escape(name), base64_encode(bytes), nrow(tr))
}

# A data frame whose columns are statistics (a sweep's rows, a window
# table, the instruments of a portfolio) as an HTML table: each column
# named like a statistic formatted as that statistic, per cent marked.
report_stat_frame <- function(df, relative, caption = NULL, class = NULL, kinds = NULL,
                              cents = NULL) {
  cells <- list()
  cls <- list()
  for (nm in names(df)) {
    stat <- if (!is.null(kinds) && nm %in% names(kinds)) kinds[[nm]] else nm
    v <- df[[nm]]
    if (!is.numeric(v) || !(stat %in% c(stat_names, names(report_relative_figures)))) next
    cells[[nm]] <- format_stat(stat, v, relative, cents)
    if (any(stat_is_percent(stat, relative))) cls[[nm]] <- "pct"
  }
  report_table(df, caption = caption, class = class, cells = cells, cell_class = cls)
}

# ---- HTML pieces -------------------------------------------------------

# Text made safe to insert in HTML, in element content and in quoted
# attributes alike.
html_escape <- function(x) {
  x <- gsub("&", "&amp;", x, fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  x <- gsub(">", "&gt;", x, fixed = TRUE)
  x <- gsub("\"", "&quot;", x, fixed = TRUE)
  gsub("'", "&#39;", x, fixed = TRUE)
}

# One value as text for a table: numbers to four significant digits, times
# as R prints them, NA as "NA".
report_format <- function(v) {
  if (inherits(v, c("Date", "POSIXt"))) return(ifelse(is.na(v), "NA", format(v)))
  if (is.factor(v)) v <- as.character(v)
  if (is.list(v)) return(vapply(v, function(e) paste(format(e), collapse = ", "), ""))
  if (is.numeric(v) && !is.integer(v)) {
    return(ifelse(is.na(v), "NA", ifelse(is.finite(v) & v == round(v) & abs(v) < 1e15,
                                         format(v, scientific = FALSE, trim = TRUE),
                                         formatC(v, digits = 4, format = "g"))))
  }
  ifelse(is.na(v), "NA", as.character(v))
}

# A data frame as an HTML table; numbers right-aligned. `percent` shows
# the numbers as per cent. `cells` gives the text of some columns ready
# formatted (a list by column name); `cell_class` the classes of the cells
# of some columns (by name). Cells of per cent carry the class "pct" (the
# browser test checks that they hold per cent), numbers "num".
report_table <- function(df, caption = NULL, class = NULL, percent = FALSE, cells = list(),
                         cell_class = list()) {
  df <- as.data.frame(df, stringsAsFactors = FALSE)
  num <- vapply(df, is.numeric, logical(1))
  text <- lapply(seq_along(df), function(j) {
    nm <- names(df)[j]
    v <- df[[j]]
    if (!is.null(cells[[nm]])) cells[[nm]] else if (percent && num[j]) format_pct(v) else
      report_format(v)
  })
  extra <- lapply(seq_along(df), function(j) {
    nm <- names(df)[j]
    if (!is.null(cell_class[[nm]])) return(rep_len(cell_class[[nm]], nrow(df)))
    if (percent && num[j]) return(rep("pct", nrow(df)))
    rep("", nrow(df))
  })
  head <- paste0("<th>", html_escape(names(df)), "</th>", collapse = "")
  td <- function(j) {
    e <- extra[[j]]
    right <- num[j] || !is.null(cells[[names(df)[j]]]) || any(e %in% c("num", "pct"))
    cl <- trimws(paste(if (right) "num" else "", ifelse(e == "num", "", e)))
    paste0(ifelse(nzchar(cl), sprintf("<td class=\"%s\">", cl), "<td>"),
           html_escape(text[[j]]), "</td>")
  }
  body <- if (nrow(df)) {
    cols <- lapply(seq_along(df), td)
    paste0("<tr>", do.call(paste0, cols), "</tr>", collapse = "\n")
  } else ""
  paste0("<table", if (!is.null(class)) sprintf(" class=\"%s\"", html_escape(class)), ">",
         if (!is.null(caption)) paste0("<caption>", html_escape(caption), "</caption>"),
         "<thead><tr>", head, "</tr></thead>\n<tbody>\n", body, "\n</tbody></table>")
}

report_paragraph <- function(text) paste0("<p>", html_escape(text), "</p>")

report_code <- function(text) paste0("<pre>", html_escape(text), "</pre>")

report_section <- function(heading, content) {
  paste0("<section>\n<h2>", html_escape(heading), "</h2>\n",
         paste(content, collapse = "\n"), "\n</section>")
}

# A figure drawn by `draw()` as an image embedded in the page: SVG where
# R's cairo devices exist, PNG otherwise. Sizes in inches.
report_figure <- function(draw, alt, width = 10, height = 5, svg = report_svg_available()) {
  path <- tempfile(fileext = if (svg) ".svg" else ".png")
  current <- grDevices::dev.cur()
  if (svg) {
    grDevices::svg(path, width = width, height = height)
  } else {
    grDevices::png(path, width = width * 96, height = height * 96, res = 96)
  }
  dev <- grDevices::dev.cur()
  # The caller's device is current again afterwards, whatever draw() did.
  on.exit({
    if (dev %in% grDevices::dev.list()) grDevices::dev.off(dev)
    if (current > 1L) grDevices::dev.set(current)
    unlink(path)
  })
  draw()
  grDevices::dev.off(dev)
  bytes <- readBin(path, "raw", file.info(path)$size)
  sprintf("<figure><img src=\"data:%s;base64,%s\" alt=\"%s\" onerror=\"this.setAttribute('data-broken', '1')\"></figure>",
          if (svg) "image/svg+xml" else "image/png", base64_encode(bytes), html_escape(alt))
}

# Whether R can write SVG: its svg() device needs cairo.
report_svg_available <- function() isTRUE(capabilities("cairo"))

# Base64 of a raw vector (RFC 4648, with padding), in base R: the package
# takes no dependency for it.
base64_encode <- function(bytes) {
  n <- length(bytes)
  if (!n) return("")
  alphabet <- strsplit("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", "")[[1L]]
  pad <- (3L - n %% 3L) %% 3L
  v <- as.integer(c(bytes, as.raw(rep(0L, pad))))
  m <- matrix(v, nrow = 3L)
  w <- m[1L, ] * 65536L + m[2L, ] * 256L + m[3L, ]
  idx <- rbind(w %/% 262144L, (w %/% 4096L) %% 64L, (w %/% 64L) %% 64L, w %% 64L)
  chars <- alphabet[idx + 1L]
  if (pad) chars[length(chars) - seq_len(pad) + 1L] <- "="
  paste(chars, collapse = "")
}

report_check_file <- function(file, call) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    abort_argument("file", "one file name", describe(file), call)
  }
  check_file_path(file, "file", call)
}

report_title <- function(title, default, call) {
  if (is.null(title)) return(default)
  if (!is.character(title) || length(title) != 1L || is.na(title)) {
    abort_argument("title", "one string or NULL", describe(title), call)
  }
  title
}

# The page: a header, the sections, inline styles, and a few inline lines
# that mark on the body whether any script error happened and how many
# images loaded (for the browser test, and for anyone who opens the
# page's source).
report_write <- function(file, title, subtitle, sections) {
  style <- "
body { font-family: -apple-system, 'Segoe UI', Helvetica, Arial, sans-serif; margin: 2em auto;
       max-width: 1100px; color: #222; padding: 0 1em; }
h1 { margin-bottom: 0.1em; } .sub { color: #666; margin-top: 0; }
h2 { border-bottom: 1px solid #ddd; padding-bottom: 0.2em; margin-top: 1.6em; }
table { border-collapse: collapse; margin: 0.8em 0; font-size: 0.85em; }
caption { text-align: left; font-weight: bold; padding: 0.3em 0; }
th, td { padding: 0.25em 0.6em; border-bottom: 1px solid #eee; text-align: left; }
td { white-space: nowrap; } td.text { white-space: normal; }
th { background: #f4f4f4; position: sticky; top: 0; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
table.trades { display: block; max-height: 40em; max-width: 100%; overflow: auto; }
p.warning { background: #fff4e0; border-left: 4px solid #e08a00; padding: 0.5em 0.8em; }
a.csv { font-size: 0.9em; }
figure { margin: 0.8em 0; } img { max-width: 100%; height: auto; }
pre { background: #f7f7f7; padding: 0.6em; overflow-x: auto; font-size: 0.85em; }
footer { color: #888; font-size: 0.8em; margin-top: 3em; }"
  script <- "
window.vostrelErrors = [];
window.addEventListener('error', function (e) {
  window.vostrelErrors.push(e.message || (e.target && e.target.tagName) || 'error');
  if (document.body) document.body.setAttribute('data-errors', window.vostrelErrors.length);
}, true);
window.addEventListener('load', function () {
  var imgs = document.images, ok = 0;
  for (var i = 0; i < imgs.length; i++) {
    if (imgs[i].complete && imgs[i].naturalWidth > 0) ok++;
    else imgs[i].setAttribute('data-broken', '1');
  }
  document.body.setAttribute('data-images', imgs.length);
  document.body.setAttribute('data-images-loaded', ok);
  document.body.setAttribute('data-errors', window.vostrelErrors.length);
});"
  html <- paste0(
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n",
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n",
    "<title>", html_escape(title), "</title>\n<style>", style, "\n</style>\n<script>", script,
    "\n</script>\n</head>\n<body data-errors=\"0\">\n<header><h1>", html_escape(title),
    "</h1>\n<p class=\"sub\">", html_escape(subtitle), "</p></header>\n",
    paste(sections, collapse = "\n"),
    "\n<footer>", html_escape(sprintf("Written by vostrel %s on %s.",
                                      utils::packageVersion("vostrel"),
                                      format(Sys.time(), "%Y-%m-%d %H:%M"))),
    "</footer>\n</body>\n</html>\n")
  con <- file(file, open = "wb")
  on.exit(close(con))
  writeLines(enc2utf8(html), con, sep = "", useBytes = TRUE)
  invisible(normalizePath(file))
}
