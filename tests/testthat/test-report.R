# The HTML reports: one file that holds everything, escapes what it
# inserts and loads in a real browser without errors.

report_fixture <- function() {
  ohlc <- data.frame(Date = hand_dates, hand_bars())
  list(bt = hand_backtest(ohlc), ohlc = ohlc)
}

read_text <- function(path) paste(readLines(path, warn = FALSE, encoding = "UTF-8"), collapse = "\n")

# The HTML of the report of `x` (arguments `...` to backtest_report()).
report_html <- function(x, ...) {
  path <- tempfile(fileext = ".html")
  on.exit(unlink(path))
  backtest_report(x, path, ...)
  read_text(path)
}

# The bars of the sweep and walk-forward reports.
report_sweep_bars <- function() do.call(make_bars, c(list(300, seed = 1), sweep_test_bars_args))

# Base64 back to bytes, in base R (the reverse of base64_encode()).
base64_decode_test <- function(text) {
  alphabet <- strsplit("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", "")[[1]]
  chars <- strsplit(gsub("=", "", text), "")[[1]]
  v <- match(chars, alphabet) - 1L
  bits <- as.integer(sapply(v, function(d) as.integer(intToBits(d))[6:1]))
  bits <- bits[seq_len(8 * (length(bits) %/% 8))]
  m <- matrix(bits, nrow = 8)
  as.raw(colSums(m * 2^(7:0)))
}

count_matches <- function(pattern, text) {
  m <- gregexpr(pattern, text, perl = TRUE)[[1]]
  if (m[1] == -1) 0L else length(m)
}

test_that("text is escaped and bytes are encoded as base64", {
  expect_identical(html_escape(c("a<b>&c", "\"x\" 'y'", "plain")),
                   c("a&lt;b&gt;&amp;c", "&quot;x&quot; &#39;y&#39;", "plain"))
  # The test vectors of RFC 4648.
  vectors <- c("", "f", "fo", "foo", "foob", "fooba", "foobar")
  expect_identical(vapply(vectors, function(s) base64_encode(charToRaw(s)), ""),
                   setNames(c("", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"),
                            vectors))
  skip_if_not_installed("jsonlite")
  set.seed(2)
  bytes <- as.raw(sample(0:255, 1000, replace = TRUE))
  expect_identical(base64_encode(bytes), gsub("\\s", "", jsonlite::base64_enc(bytes)))
})

test_that("a backtest's report holds every section, its figures embedded", {
  f <- report_fixture()
  path <- tempfile(fileext = ".html")
  on.exit(unlink(path))
  out <- backtest_report(f$bt, path, ohlc = f$ohlc, title = "Hand <trades> & co")
  expect_identical(out, normalizePath(path))
  html <- read_text(path)
  for (heading in c("Summary", "Benchmark", "Equity and drawdown", "Prices and trades",
                    "Monthly returns", "Exit reasons and excursions", "Trades (3)")) {
    expect_match(html, sprintf("<h2>%s</h2>", heading), fixed = TRUE)
  }
  # Equity on both scales, prices, monthly table, excursions: five
  # figures, all inline.
  expect_identical(count_matches("<img ", html), 5L)
  expect_identical(count_matches("<img src=\"data:image/(svg\\+xml|png);base64,", html), 5L)
  expect_false(grepl("(src|href)=\"(https?:)?//", html))
  expect_false(grepl("<script src", html, fixed = TRUE))
  # The title is escaped wherever it goes.
  expect_match(html, "<title>Hand &lt;trades&gt; &amp; co</title>", fixed = TRUE)
  expect_false(grepl("<trades>", html, fixed = TRUE))
  # Every statistic and every trade has its row.
  for (stat in names(backtest_stats(f$bt))) expect_match(html, sprintf("<td>%s</td>", stat), fixed = TRUE)
  trades <- regmatches(html, regexpr("<table class=\"trades\">.*?</table>", html))
  expect_identical(count_matches("<tr>", trades), 4L)
  # The benchmark's figures beside the strategy's, as per cent; beta and
  # the like, the strategy's own measured against the benchmark, in a table
  # of their own under the strategy's name, not in the benchmark's column.
  bench <- regmatches(html, regexpr("<table class=\"benchmark\">.*?</table>", html))
  b <- summary(f$bt)$benchmark
  s <- backtest_stats(f$bt)
  relative <- names(report_relative_figures)
  expect_identical(count_matches("<tr>", bench), length(b) - length(relative))
  expect_match(bench, sprintf("<td>total_return</td><td class=\"num pct\">%s</td><td class=\"num pct\">%s</td>",
                              format_pct(s$total_return), format_pct(b$total_return)),
               fixed = TRUE)
  expect_no_match(bench, "beta", fixed = TRUE)
  against <- regmatches(html, regexpr("<table class=\"against\">.*?</table>", html))
  expect_match(against, "<caption>The strategy measured against buy and hold (annualised)</caption>",
               fixed = TRUE)
  expect_match(against, "<th>figure</th><th>strategy</th><th>meaning</th>", fixed = TRUE)
  expect_match(against, sprintf("<td>beta</td><td class=\"num\">%s</td>", format_number(b$beta, 4)),
               fixed = TRUE)
  expect_match(against, sprintf("<td>alpha</td><td class=\"num pct\">%s</td>", format_pct(b$alpha)),
               fixed = TRUE)

  # A benchmark the summary has no row for is compared by its curve.
  bt <- f$bt
  bt$benchmark <- list(equity = rep(1, 15))
  html <- paste(report_benchmark(bt, list(benchmark = NULL)), collapse = "")
  expect_match(html, "<td>max_drawdown</td><td class=\"num pct\">", fixed = TRUE)
  expect_match(html, "<td class=\"num pct\">0.00%</td></tr>", fixed = TRUE)
})

test_that("sections that lack their data say so instead", {
  bt <- hand_backtest()
  bt$benchmark <- NULL
  path <- tempfile(fileext = ".html")
  on.exit(unlink(path))
  backtest_report(bt, path, max_trades = 2)
  html <- read_text(path)
  expect_false(grepl("<h2>Benchmark</h2>", html, fixed = TRUE))
  expect_match(html, "Pass the bars in `ohlc` to draw the trades on the prices.", fixed = TRUE)
  expect_match(html, "The bars have no times: no monthly table.", fixed = TRUE)
  expect_match(html, "The first 2 of 3 trades.", fixed = TRUE)
  # Equity on both scales and the excursions.
  expect_identical(count_matches("<img ", html), 3L)
  trades <- regmatches(html, regexpr("<table class=\"trades\">.*?</table>", html))
  expect_identical(count_matches("<tr>", trades), 3L)

  backtest_report(backtest(hand_bars(), rep(0, 15)), path)
  html <- read_text(path)
  expect_match(html, "<h2>Trades (0)</h2>\n<p>No trades.</p>", fixed = TRUE)
})

test_that("figures fall back to PNG without cairo", {
  img <- report_figure(function() plot(1:3), "a <plot>", width = 3, height = 3, svg = FALSE)
  expect_match(img, "^<figure><img src=\"data:image/png;base64,iVBORw0KGgo")
  expect_match(img, "alt=\"a &lt;plot&gt;\"", fixed = TRUE)
})

test_that("figures leave the caller's device current", {
  grDevices::pdf(NULL)
  dev <- grDevices::dev.cur()
  on.exit(grDevices::dev.off(dev))
  report_figure(function() plot(1:3), "x", width = 3, height = 3)
  expect_identical(grDevices::dev.cur(), dev)
  expect_error(report_figure(function() stop("bad plot"), "x"), "bad plot")
  expect_identical(grDevices::dev.cur(), dev)
})

test_that("reports check their arguments", {
  bt <- hand_backtest()
  cases <- list(
    list(quote(backtest_report(1:3)), "`x` must be a backtest, a sweep or a walk-forward result"),
    list(quote(backtest_report(bt, file = NA)), "`file` must be one file name"),
    list(quote(backtest_report(bt, file = file.path(tempfile(), "r.html"))),
         "`file` must be a file in a folder that exists"),
    list(quote(backtest_report(bt, tempfile(), title = 1)), "`title` must be one string or NULL"),
    list(quote(backtest_report(bt, tempfile(), max_trades = -1)),
         "`max_trades` must be one whole number of at least 0"),
    list(quote(backtest_report(bt, tempfile(), ohlc = hand_bars()[1:5, ])),
         "`ohlc` must be the bars the backtest was run on (15 bars)")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "vostrel_error_argument")
  }
})

test_that("sweeps and walk-forward tests get reports of their own", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  bars <- report_sweep_bars()
  sw <- sweep_backtest(bars, sweep_test_strategy, list(n = c(5, 10, 20), stop_loss = c(0.01, NA)))
  html <- report_html(sw)
  expect_match(html, "<h2>Best parameter set</h2>", fixed = TRUE)
  expect_match(html, "<caption>sharpe by n</caption>", fixed = TRUE)
  expect_match(html, "6 parameter sets over 300 bars, sorted by sharpe", fixed = TRUE)
  expect_identical(count_matches("<img ", html), 1L)

  wf <- walk_forward(bars, sweep_test_strategy, list(n = c(5, 10)), train = 100, test = 50)
  html <- report_html(wf)
  windows <- regmatches(html, regexpr("<h2>Windows and chosen parameters</h2>.*?</table>", html))
  # A row per window with its chosen n.
  expect_identical(count_matches("<tr>", windows), nrow(wf$windows) + 1L)
  expect_match(windows, "<th>n</th>", fixed = TRUE)
  expect_identical(count_matches("<img ", html), 2L)
  expect_match(windows, "4 windows of 100 training and 50 test bars", fixed = TRUE)

  # Anchored windows train from bar 1 on a growing stretch, and say so.
  anchored <- walk_forward(bars, sweep_test_strategy, list(n = c(5, 10)), train = 100,
                           test = 50, anchored = TRUE)
  html <- report_html(anchored)
  expect_match(html, "4 windows of anchored training (from bar 1, at first 100 bars) and 50 test bars",
               fixed = TRUE)
  expect_no_match(html, "of 100 training and", fixed = TRUE)
})

test_that("a portfolio's report has its instruments, cash and an equal-weight benchmark", {
  bars <- pf_universe(2, 60)
  pf <- backtest_portfolio(bars, pf_indicators(bars), capital = 1e6)
  path <- tempfile(fileext = ".html")
  on.exit(unlink(path))
  backtest_report(pf, path)
  html <- read_text(path)
  expect_match(html, "<title>Portfolio report</title>", fixed = TRUE)
  for (heading in c("Instruments", "Cash", "Benchmark")) {
    expect_match(html, sprintf("<h2>%s</h2>", heading), fixed = TRUE)
  }
  expect_match(html, "Pass the universe&#39;s bars in `ohlc`", fixed = TRUE)
  expect_match(html, "Exposure is the share of the bars with a trade open", fixed = TRUE)
  # Equity on both scales, contribution, cash, monthly table, excursions.
  expect_identical(count_matches("<img ", html), 6L)
  ins <- regmatches(html, regexpr("<table class=\"instruments\">.*?</table>", html))
  expect_identical(count_matches("<tr>", ins), 3L)
  expect_match(ins, sprintf("<td class=\"num\">%s</td>", format_cents(pf$instruments$pnl[1])),
               fixed = TRUE)
  expect_match(ins, sprintf("<td class=\"num pct\">%s</td>",
                            format_pct(pf$instruments$contribution[1])), fixed = TRUE)
  trades <- regmatches(html, regexpr("<table class=\"trades\">.*?</table>", html))
  expect_identical(count_matches("<tr>", trades), nrow(pf$trades) + 1L)

  # With the universe, an equal-weight buy and hold of it: the capital
  # split at the start, each part grown with its instrument's close.
  backtest_report(pf, path, ohlc = bars)
  html <- read_text(path)
  bench <- regmatches(html, regexpr("<table class=\"benchmark\">.*?</table>", html))
  expect_match(bench, "<th>equal-weight buy and hold</th>", fixed = TRUE)
  growth <- rowMeans(sapply(bars, function(b) b$Close / b$Close[1]))
  expect_match(bench, sprintf("<td>total_return</td><td class=\"num pct\">%s</td><td class=\"num pct\">%s</td>",
                              format_pct(pf$stats$total_return), format_pct(growth[60] - 1)),
               fixed = TRUE)
  eq <- portfolio_equal_weight(pf, bars, NULL)$equity
  expect_equal(eq, 1e6 * growth)
  err <- expect_error(backtest_report(pf, path, ohlc = bars[1]), class = "vostrel_error_argument")
  expect_match(conditionMessage(err), "`ohlc` must be the portfolio's universe", fixed = TRUE)
})

test_that("the trade table shows prices to the tick, money to the cent, units in full", {
  # Fills like 586.09 and 649.00, a PnL in the thousands: four significant
  # digits would print "586.1", "649" and "-1771".
  ohlc <- data.frame(Date = hand_dates, Open = 100, High = 101, Low = 99,
                     Close = c(586.09, 586.09, 600.5, 649, 649, 612.37, 565, 565, 580.01, 590,
                               590, 601.25, 600, 600, 600))
  ohlc$Open <- ohlc$High <- ohlc$Low <- ohlc$Close
  ind <- c(0, 1, 1, 1, 0, -1, -1, 0, 1, 1, 0, 0, 0, 0, 0)
  path <- tempfile(fileext = ".html")
  on.exit(unlink(path))
  cases <- list(
    list(tick = 0.01, digits = 2L),
    # Without a tick: the precision of the bars' closes (two decimals).
    list(tick = 0, digits = 2L)
  )
  for (case in cases) {
    bt <- backtest(ohlc, ind, capital = 1e6, tick_size = case$tick, commission = 1e-4)
    expect_identical(bt$tick_size, case$tick)
    tr <- bt$trades
    backtest_report(bt, path, max_trades = 2)
    html <- read_text(path)
    trades <- regmatches(html, regexpr("<table class=\"trades\">.*?</table>", html))
    head <- regmatches(trades, regexpr("<thead>.*?</thead>", trades))
    # What a statement shows comes first.
    expect_match(head, "<th>EntryTime</th><th>ExitTime</th><th>Position</th><th>Units</th><th>EntryFill</th><th>ExitFill</th><th>Fees</th><th>PnL</th><th>Return</th>",
                 fixed = TRUE)
    row1 <- regmatches(trades, regexpr("<tr><td>2024.*?</tr>", trades))
    expect_match(row1, sprintf("<td class=\"num\">%s</td>", formatC(tr$EntryFill[1], format = "f", digits = 2)),
                 fixed = TRUE)
    expect_match(row1, "<td class=\"num\">586.09</td>", fixed = TRUE)
    expect_match(row1, sprintf("<td class=\"num\">%s</td>",
                               formatC(tr$PnL[1], format = "f", digits = 2, big.mark = ",")),
                 fixed = TRUE)
    expect_match(row1, sprintf("<td class=\"num\">%s</td>",
                               format(round(tr$Units[1], 6), big.mark = ",", digits = 15)),
                 fixed = TRUE)
    expect_match(row1, "<td class=\"num pct\">[-0-9.]+%</td>")
    expect_no_match(trades, "[0-9]\\.[0-9]*0000<")
    # The download holds every trade, as write_trades() writes them.
    uri <- regmatches(html, regexec("href=\"data:text/csv;base64,([^\"]+)\"", html))[[1]][2]
    csv <- tempfile(fileext = ".csv")
    writeBin(base64_decode_test(uri), csv)
    expect_identical(nrow(utils::read.csv(csv)), nrow(tr))
    direct <- tempfile(fileext = ".csv")
    write_trades(bt, direct)
    expect_identical(readLines(csv), readLines(direct))
    unlink(c(csv, direct))
  }
  expect_identical(price_digits(c(586.09, 649, 565.1)), 2L)
  expect_identical(price_digits(1, tick = 0.25), 2L)
  expect_identical(price_digits(c(1.5, 2)), 1L)
})

test_that("sweep reports put the set down the page and the sort column first", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  sw <- sweep_backtest(report_sweep_bars(), sweep_test_strategy,
                       list(n = c(5, 10, 20), stop_loss = c(0.01, NA)), metric = "total_return")
  html <- report_html(sw)
  best <- regmatches(html, regexpr("<table class=\"best\">.*?</table>", html))
  expect_match(best, "<th>column</th><th>value</th>", fixed = TRUE)
  expect_match(best, sprintf("<td>win_rate</td><td class=\"num pct\">%s</td>",
                             format_pct(sw$win_rate[1])), fixed = TRUE)
  top <- regmatches(html, regexpr("<table class=\"top\">.*?</table>", html))
  expect_match(top, "<thead><tr><th>total_return</th><th>n</th><th>stop_loss</th>", fixed = TRUE)
  expect_identical(count_matches("<tr>", top), 7L)
})

test_that("walk-forward reports list each window's trades and flag thin choices", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  wf <- walk_forward(report_sweep_bars(), sweep_test_strategy, list(n = c(5, 10)), train = 100,
                     test = 50)
  trained <- walk_training_trades(wf)
  k <- nrow(wf$windows)
  expect_identical(trained, vapply(seq_len(k), function(i) {
    sw <- wf$sweeps[[i]]
    as.integer(sw$trades[row.names(sw) == wf$windows$grid_row[i]])
  }, integer(1)))
  per <- walk_test_trades(wf)
  expect_identical(sum(vapply(per, nrow, 1L)), nrow(wf$backtest$trades))

  html <- report_html(wf, min_trades = max(trained) + 1)
  expect_identical(count_matches("<h3>Window [0-9]+: test bars", html), k)
  expect_match(html, sprintf("<p class=\"warning\">The choice of windows %s rests on fewer than %d trades",
                             paste(seq_len(k), collapse = ", "), max(trained) + 1), fixed = TRUE)
  expect_match(html, "<th>trades_in_sample</th>", fixed = TRUE)
  expect_no_match(report_html(wf, min_trades = 0), "class=\"warning\"", fixed = TRUE)
  err <- expect_error(report_html(wf, min_trades = -1), class = "vostrel_error_argument")
  expect_match(conditionMessage(err), "`min_trades` must be one whole number of at least 0",
               fixed = TRUE)
})

test_that("a stitched walk-forward backtest keeps the tick, and its report prints prices to it", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  bars <- report_sweep_bars()
  # The tick from `...` or from the grid's rows.
  cases <- list(
    list(grid = list(n = c(5, 10)), dots = list(tick_size = 0.01), tick = 0.01),
    list(grid = list(n = c(5, 10), tick_size = 0.05), dots = list(), tick = 0.05)
  )
  for (case in cases) {
    wf <- do.call(walk_forward, c(list(bars, sweep_test_strategy, case$grid, train = 100,
                                       test = 50), case$dots))
    expect_identical(wf$backtest$tick_size, case$tick)
  }
  # Stretches that traded on different ticks share none; one that did not
  # trade (a flat window) has no say.
  piece <- function(tick, trades) list(tick_size = tick, trades = data.frame(x = seq_len(trades)))
  expect_identical(walk_stitched_tick(list(piece(0.01, 2), piece(0.05, 1))), 0)
  expect_identical(walk_stitched_tick(list(piece(0.01, 2), piece(0, 0))), 0.01)
  expect_identical(walk_stitched_tick(list(piece(0.01, 0), piece(0.01, 0))), 0.01)

  wf <- walk_forward(bars, sweep_test_strategy, list(n = c(5, 10)), train = 100, test = 50,
                     tick_size = 0.01, slippage = 1e-3)
  path <- tempfile(fileext = ".html")
  on.exit(unlink(path))
  backtest_report(wf, path)
  html <- read_text(path)
  trades <- regmatches(html, gregexpr("<h3>Window [0-9]+: test bars.*?</table>", html))[[1L]]
  expect_length(trades, nrow(wf$windows))
  fill <- wf$backtest$trades$EntryFill[1L]
  expect_match(trades[1L], sprintf("<td class=\"num\">%s</td>", format_price(fill, 2L)),
               fixed = TRUE)
  expect_no_match(paste(trades, collapse = ""), sprintf("<td class=\"num\">%s</td>",
                                                        format_price(fill, 6L)), fixed = TRUE)
})

# ---- in a real browser --------------------------------------------------

chromium_binary <- function() {
  found <- Sys.which(c("chromium", "chromium-browser", "google-chrome"))
  found <- found[nzchar(found)]
  if (length(found)) found[[1]] else ""
}

# Runs headless chromium on `args`; returns list(status, stdout, stderr).
run_chromium <- function(args) {
  profile <- tempfile("chromium-profile")
  dir.create(profile)
  on.exit(unlink(profile, recursive = TRUE))
  root <- identical(Sys.info()[["effective_user"]], "root")
  all <- c("--headless", "--disable-gpu", if (root) "--no-sandbox",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--no-first-run", "--hide-scrollbars", paste0("--user-data-dir=", profile), args)
  out <- tempfile()
  err <- tempfile()
  on.exit(unlink(c(out, err)), add = TRUE)
  # The browser must not inherit the sanitizer runtimes preloaded into this
  # R (it spins under them), and a browser that hangs must not hang the
  # suite.
  status <- system2(chromium_binary(), all, stdout = out, stderr = err,
                    env = "LD_PRELOAD=", timeout = 120)
  list(status = status, stdout = read_text(out), stderr = read_text(err))
}

# What the page reported about itself once loaded, and the errors the
# console logged.
browser_load <- function(path) {
  r <- run_chromium(c("--enable-logging=stderr", "--v=0", "--virtual-time-budget=10000",
                      "--dump-dom", paste0("file://", normalizePath(path))))
  body <- regmatches(r$stdout, regexpr("<body[^>]*>", r$stdout))
  attr_of <- function(name) {
    m <- regmatches(body, regexec(sprintf("%s=\"([^\"]*)\"", name), body))[[1]]
    if (length(m) == 2) m[2] else NA_character_
  }
  console <- grep("CONSOLE", strsplit(r$stderr, "\n")[[1]], value = TRUE)
  list(errors = attr_of("data-errors"), images = attr_of("data-images"),
       loaded = attr_of("data-images-loaded"), broken = count_matches("data-broken=\"1\"", r$stdout),
       console = console)
}

# The share of the bytes of a PNG's filtered scanlines that are not zero:
# close to 0 for a blank page (each row repeats the one above), well above
# it where something is drawn. Read with base R, so the check needs no
# package.
png_ink <- function(path) {
  b <- readBin(path, "raw", file.info(path)$size)
  pos <- 9L
  idat <- list()
  while (pos + 7L <= length(b)) {
    len <- sum(as.numeric(b[pos:(pos + 3L)]) * 256^(3:0))
    type <- rawToChar(b[(pos + 4L):(pos + 7L)])
    if (type == "IDAT") idat[[length(idat) + 1L]] <- b[(pos + 8L):(pos + 7L + len)]
    pos <- pos + 12L + len
  }
  mean(memDecompress(do.call(c, idat), "gzip") != as.raw(0))
}

screenshot <- function(path, png) {
  run_chromium(c(paste0("--screenshot=", png), "--window-size=1200,3000",
                 paste0("file://", normalizePath(path))))
  file.exists(png)
}

test_that("the report renders in a browser: no errors, every image loads, not blank", {
  skip_if(!nzchar(chromium_binary()),
          "chromium is missing (make deps installs Debian's chromium when run as root)")
  f <- report_fixture()
  dir <- tempfile("report")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  page <- file.path(dir, "report.html")
  backtest_report(f$bt, page, ohlc = f$ohlc)

  seen <- browser_load(page)
  expect_identical(seen$errors, "0")
  expect_identical(seen$images, "5")
  expect_identical(seen$loaded, "5")
  expect_identical(seen$broken, 0L)
  expect_identical(seen$console, character())

  # The same checks catch a page whose script fails and whose image does
  # not load.
  bad <- file.path(dir, "bad.html")
  html <- read_text(page)
  html <- sub("<figure><img src=\"data:", "<figure><img src=\"missing.svg#", html, fixed = TRUE)
  html <- sub("</body>", "<script>no_such_function();</script></body>", html, fixed = TRUE)
  writeLines(html, bad)
  seen <- browser_load(bad)
  expect_identical(seen$loaded, "4")
  expect_gt(seen$broken, 0L)
  expect_false(identical(seen$errors, "0"))
  expect_true(any(grepl("no_such_function", seen$console)))

  shot <- file.path(dir, "report.png")
  expect_true(screenshot(page, shot))
  blank <- file.path(dir, "blank.html")
  writeLines("<!DOCTYPE html><html><body></body></html>", blank)
  blank_shot <- file.path(dir, "blank.png")
  expect_true(screenshot(blank, blank_shot))
  expect_lt(png_ink(blank_shot), 0.002)
  expect_gt(png_ink(shot), 0.01)
  if (requireNamespace("png", quietly = TRUE)) {
    img <- png::readPNG(shot)
    expect_gt(mean(img[, , 1:3] < 0.9), 0.01)
  }
})

# A script that measures a loaded page as a reader sees it and writes on
# the body what it finds wrong: tables wider than the page (data-wide),
# columns a reader must see that sit beyond the visible part of a table
# (data-hidden), cells whose text wraps (data-wrapped), and figures that
# are per cent printed as raw fractions (data-raw), by column header or,
# in tables of figures, by row.
layout_check_script <- function(percent, must_see) {
  js_list <- function(v) paste0("[", paste0("'", v, "'", collapse = ", "), "]")
  sprintf("<script>
window.addEventListener('load', function () {
  var pct = %s, must = %s, wide = [], hidden = [], wrapped = [], raw = [];
  var body = document.body, bs = getComputedStyle(body);
  var right = body.getBoundingClientRect().right - parseFloat(bs.paddingRight);
  var isPct = function (t) { return /^-?[0-9,.]+%%$/.test(t) || t === 'NA' || t === ''; };
  var tables = document.querySelectorAll('table');
  for (var i = 0; i < tables.length; i++) {
    var t = tables[i], r = t.getBoundingClientRect();
    var name = (t.caption && t.caption.textContent) || t.className || ('table ' + i);
    if (r.right > right + 1) wide.push(name);
    var th = t.querySelectorAll('thead th'), heads = [];
    for (var j = 0; j < th.length; j++) {
      heads.push(th[j].textContent);
      if (must.indexOf(th[j].textContent) >= 0 &&
          th[j].getBoundingClientRect().right > Math.min(r.right, right) + 1) {
        hidden.push(name + ': ' + th[j].textContent);
      }
    }
    var rows = t.querySelectorAll('tbody tr');
    for (var k = 0; k < rows.length; k++) {
      var td = rows[k].children;
      for (var j = 0; j < td.length; j++) {
        var text = td[j].textContent, range = document.createRange();
        // Text that wraps lies on more than one line box.
        range.selectNodeContents(td[j]);
        var boxes = range.getClientRects(), tops = {};
        for (var b = 0; b < boxes.length; b++) tops[Math.round(boxes[b].top)] = 1;
        if (Object.keys(tops).length > 1 && !td[j].classList.contains('text')) {
          wrapped.push(name + ': ' + text);
        }
        var byColumn = pct.indexOf(heads[j]) >= 0;
        var byRow = j > 0 && pct.indexOf(td[0].textContent) >= 0 &&
          ['statistic', 'figure', 'column'].indexOf(heads[0]) >= 0 && heads[j] !== 'meaning';
        if ((byColumn || byRow) && !isPct(text)) raw.push(name + ': ' + text);
      }
    }
  }
  body.setAttribute('data-wide', wide.join('|'));
  body.setAttribute('data-hidden', hidden.join('|'));
  body.setAttribute('data-wrapped', wrapped.join('|'));
  body.setAttribute('data-raw', raw.join('|'));
});
</script>", js_list(percent), js_list(must_see))
}

# The faults layout_check_script() found on page `path`, 1200 px wide.
browser_layout <- function(path, percent, must_see) {
  checked <- tempfile(fileext = ".html")
  on.exit(unlink(checked))
  html <- read_text(path)
  writeLines(sub("</body>", paste0(layout_check_script(percent, must_see), "</body>"), html,
                 fixed = TRUE), checked)
  r <- run_chromium(c("--window-size=1200,3000", "--virtual-time-budget=10000", "--dump-dom",
                      paste0("file://", normalizePath(checked))))
  body <- regmatches(r$stdout, regexpr("<body[^>]*>", r$stdout))
  found <- function(name) {
    m <- regmatches(body, regexec(sprintf("%s=\"([^\"]*)\"", name), body))[[1]]
    if (length(m) == 2) strsplit(m[2], "|", fixed = TRUE)[[1]] else NA_character_
  }
  list(wide = found("data-wide"), hidden = found("data-hidden"),
       wrapped = found("data-wrapped"), raw = found("data-raw"))
}

test_that("report tables fit the page, show what matters and print per cent as per cent", {
  skip_if(!nzchar(chromium_binary()), "chromium is missing")
  percent <- c(stat_names[stat_is_percent(stat_names, TRUE)], report_trade_percent, "contribution")
  must_see <- c("EntryTime", "ExitTime", "Units", "EntryFill", "ExitFill", "Fees", "PnL", "sharpe")
  dir <- tempfile("layout")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  pages <- list()
  bars <- report_sweep_bars()
  bt <- backtest(bars, sweep_test_strategy(bars, 10), capital = 1e6, stop_loss = 0.02,
                 tick_size = 0.01)
  pages$backtest <- backtest_report(bt, file.path(dir, "backtest.html"), ohlc = bars)
  universe <- pf_universe(3, 120)
  pf <- backtest_portfolio(universe, pf_indicators(universe), capital = 1e6)
  pages$portfolio <- backtest_report(pf, file.path(dir, "portfolio.html"), ohlc = universe)
  if (requireNamespace("future.apply", quietly = TRUE) &&
      requireNamespace("progressr", quietly = TRUE)) {
    grid <- list(n = c(5, 10, 20), stop_loss = c(0.01, 0.02, NA), profit_target = c(0.05, NA))
    sw <- sweep_backtest(bars, sweep_test_strategy, grid)
    pages$sweep <- backtest_report(sw, file.path(dir, "sweep.html"))
    wf <- walk_forward(bars, sweep_test_strategy, grid, train = 100, test = 50)
    pages$walk_forward <- backtest_report(wf, file.path(dir, "walk.html"))
  }
  for (name in names(pages)) {
    seen <- browser_layout(pages[[name]], percent, must_see)
    for (fault in names(seen)) {
      expect_identical(seen[[fault]], character(), info = paste(name, fault))
    }
  }

  # The same checks find a table wider than the page, a column out of
  # sight, a wrapped cell and fractions where per cent belong.
  bad <- file.path(dir, "bad.html")
  wide <- paste0("<th>column_", 1:40, "</th>", collapse = "")
  writeLines(paste0(
    "<!DOCTYPE html><html><head><style>body { max-width: 1100px; margin: auto; }",
    "table.trades { display: block; overflow: auto; } td.narrow { width: 3em; }</style></head><body>",
    "<table><thead><tr>", wide, "</tr></thead><tbody><tr><td>1</td></tr></tbody></table>",
    "<table class=\"trades\"><thead><tr>", wide, "<th>PnL</th></tr></thead></table>",
    "<table><thead><tr><th>statistic</th><th>value</th></tr></thead><tbody>",
    "<tr><td>win_rate</td><td>0.2535</td></tr><tr><td>sharpe</td><td>1.2</td></tr>",
    "<tr><td class=\"narrow\">2024-01-02 and then some more words</td><td>2.00%</td></tr>",
    "</tbody></table></body></html>"), bad)
  seen <- browser_layout(bad, percent, must_see)
  expect_identical(seen$wide, "table 0")
  expect_identical(seen$hidden, "trades: PnL")
  expect_identical(seen$raw, "table 2: 0.2535")
  expect_length(seen$wrapped, 1L)
})
