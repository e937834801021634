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
#' excursions, and the table of trades. For a [sweep_backtest()] result it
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
#' @param max_trades The most trades to list in the table (the first ones);
#'   the figures use them all.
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
  best <- s$best[setdiff(names(s$best), "error")]
  sections <- c(
    report_section("Best parameter set", c(
      report_paragraph(sprintf("%d parameter sets over %d bars, %s%s.", s$sets,
                               s$n, sweep_order_text(x),
                               if (s$failed) sprintf("; %d failed", s$failed) else "")),
      report_table(best))),
    report_section(sprintf("%s over the parameters", metric), c(
      report_figure(function() plot(x), sprintf("%s over the parameters", metric)),
      report_table(data.frame(quantile = names(s$spread), value = unname(s$spread)),
                   caption = sprintf("Spread of %s over the sets", metric)))),
    if (length(s$by_parameter)) report_section(sprintf("%s by parameter", metric),
      unlist(lapply(names(s$by_parameter), function(p) {
        report_table(s$by_parameter[[p]], caption = sprintf("%s by %s", metric, p))
      }))),
    report_section("Top sets", report_table(utils::head(
      as.data.frame(unclass(x), stringsAsFactors = FALSE, row.names = row.names(x)), 20L)))
  )
  report_write(file, title, sprintf("%d parameter sets", s$sets), sections)
}

#' @rdname backtest_report
#' @export
backtest_report.vostrel_walk_forward <- function(x, file = "report.html", title = NULL, ...) {
  call <- current_call()
  report_check_file(file, call)
  title <- report_title(title, "Walk-forward report", call)
  s <- summary(x)
  bt <- x$backtest
  sections <- c(
    report_section("Windows and chosen parameters", c(
      report_paragraph(sprintf(
        "%d windows of %d training and %d test bars, chosen by %s; the chosen parameters changed %d time%s.",
        nrow(s$windows), x$train, x$test, x$metric, s$changes, if (s$changes == 1L) "" else "s")),
      report_table(s$windows))),
    report_section(sprintf("%s in and out of sample", x$metric),
                   report_figure(function() plot(x), "Out-of-sample equity and metric per window",
                                 height = 6)),
    report_section("Out-of-sample backtest", c(
      report_stats_table(bt),
      report_figure(function() plot(bt, main = "Stitched out-of-sample equity"),
                    "Stitched out-of-sample equity")))
  )
  report_write(file, title, span_text(bt), sections)
}

# ---- the sections of a backtest's report ------------------------------

report_backtest_sections <- function(x, ohlc, max_trades) {
  tr <- x$trades
  has_times <- inherits(x$index, c("Date", "POSIXt"))
  bars_known <- !is.null(ohlc %||% x$bars)
  # A backtest's summary, also of a portfolio, whose own summary lacks the
  # exit reasons and excursions the report shows.
  s <- summary.vostrel_backtest(x)
  notes <- account_notes(x)
  c(
    report_section("Summary", c(
      report_paragraph(sprintf("%s returns; %s.", if (x$relative) "Relative" else "Absolute",
                               if (identical(x$entry, "next_open")) "fills at the next bar's open"
                               else "fills at the close of the signal bar")),
      if (!is.null(x$call)) report_code(paste(deparse(x$call, width.cutoff = 100L),
                                               collapse = "\n")),
      report_stats_table(x),
      if (length(notes)) report_paragraph(paste("Note:", notes)))),
    if (is.list(x$benchmark)) report_section("Benchmark", report_benchmark(x, s)),
    report_section("Equity and drawdown",
                   report_figure(function() plot(x), "Equity curve and drawdown", height = 6)),
    report_section("Prices and trades", if (inherits(x, "vostrel_portfolio")) {
      report_paragraph("The trades of a portfolio are drawn on the backtest of each instrument.")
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
    report_section(sprintf("Trades (%d)", nrow(tr)), c(
      if (nrow(tr) > max_trades) report_paragraph(sprintf("The first %d of %d trades.",
                                                          max_trades, nrow(tr))),
      if (nrow(tr)) report_table(utils::head(tr, max_trades), class = "trades")
      else report_paragraph("No trades.")))
  )
}

# The statistics of a backtest as a two-column table.
report_stats_table <- function(x) {
  st <- backtest_stats(x)
  values <- vapply(st, function(v) report_format(v[[1L]]), character(1))
  report_table(data.frame(statistic = names(st), value = unname(values)), class = "stats")
}

# The strategy next to its benchmark: each figure of the benchmark's row of
# the summary beside the strategy's own, where it has one (beta, alpha and
# the like only the benchmark has). A benchmark the summary has no row for
# is compared by the return and deepest drawdown of the two curves.
report_benchmark <- function(x, s) {
  b <- s$benchmark
  if (!is.null(b) && length(b)) {
    figs <- setdiff(names(b), "benchmark")
    own <- vapply(figs, function(f) if (f %in% names(s$stats)) report_format(s$stats[[f]][1L]) else "",
                  character(1))
    other <- vapply(figs, function(f) report_format(b[[f]][1L]), character(1))
    rows <- data.frame(figure = figs, strategy = unname(own), benchmark = unname(other))
    names(rows)[3L] <- as.character(b$benchmark %||% "benchmark")[1L]
    return(report_table(rows, class = "benchmark"))
  }
  start <- if (x$relative) x$capital %||% 1 else 0
  curve <- function(e) {
    e <- as.numeric(e)
    if (!length(e)) return(c(NA_real_, NA_real_))
    peak <- pmax(cummax(e), start)
    if (x$relative) c(e[length(e)] / start - 1, -min(e / peak - 1)) else
      c(e[length(e)] - start, -min(e - peak))
  }
  report_table(data.frame(figure = c("total_return", "max_drawdown"),
                          strategy = report_format(curve(x$equity)),
                          benchmark = report_format(curve(x$benchmark$equity))),
               class = "benchmark")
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
# the numbers as per cent.
report_table <- function(df, caption = NULL, class = NULL, percent = FALSE) {
  df <- as.data.frame(df, stringsAsFactors = FALSE)
  num <- vapply(df, is.numeric, logical(1))
  cells <- lapply(seq_along(df), function(j) {
    v <- df[[j]]
    if (percent && num[j]) format_pct(v) else report_format(v)
  })
  head <- paste0("<th>", html_escape(names(df)), "</th>", collapse = "")
  td <- function(j) paste0(if (num[j]) "<td class=\"num\">" else "<td>",
                           html_escape(cells[[j]]), "</td>")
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
th { background: #f4f4f4; position: sticky; top: 0; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
table.trades { display: block; max-height: 40em; overflow: auto; }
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
