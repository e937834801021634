# The HTML reports: one file that holds everything, escapes what it
# inserts and loads in a real browser without errors.

report_fixture <- function() {
  ohlc <- data.frame(Date = hand_dates, hand_bars())
  list(bt = hand_backtest(ohlc), ohlc = ohlc)
}

read_text <- function(path) paste(readLines(path, warn = FALSE, encoding = "UTF-8"), collapse = "\n")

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
  # Equity, prices, monthly table, excursions: four figures, all inline.
  expect_identical(count_matches("<img ", html), 4L)
  expect_identical(count_matches("<img src=\"data:image/(svg\\+xml|png);base64,", html), 4L)
  expect_false(grepl("(src|href)=\"(https?:)?//", html))
  expect_false(grepl("<script src", html, fixed = TRUE))
  # The title is escaped wherever it goes.
  expect_match(html, "<title>Hand &lt;trades&gt; &amp; co</title>", fixed = TRUE)
  expect_false(grepl("<trades>", html, fixed = TRUE))
  # Every statistic and every trade has its row.
  for (stat in names(backtest_stats(f$bt))) expect_match(html, sprintf("<td>%s</td>", stat), fixed = TRUE)
  trades <- regmatches(html, regexpr("<table class=\"trades\">.*?</table>", html))
  expect_identical(count_matches("<tr>", trades), 4L)
  # The benchmark's figures beside the strategy's, where it has them.
  bench <- regmatches(html, regexpr("<table class=\"benchmark\">.*?</table>", html))
  b <- summary(f$bt)$benchmark
  s <- backtest_stats(f$bt)
  expect_identical(count_matches("<tr>", bench), length(b))
  expect_match(bench, sprintf("<td>total_return</td><td>%s</td><td>%s</td>",
                              report_format(s$total_return), report_format(b$total_return)),
               fixed = TRUE)
  expect_match(bench, sprintf("<td>beta</td><td></td><td>%s</td>", report_format(b$beta)),
               fixed = TRUE)

  # A benchmark the summary has no row for is compared by its curve.
  bt <- f$bt
  bt$benchmark <- list(equity = rep(1, 15))
  html <- paste(report_benchmark(bt, list(benchmark = NULL)), collapse = "")
  expect_match(html, "<td>max_drawdown</td><td>", fixed = TRUE)
  expect_match(html, "<td>0</td></tr>", fixed = TRUE)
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
  expect_identical(count_matches("<img ", html), 2L)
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
  bars <- do.call(make_bars, c(list(300, seed = 1), sweep_test_bars_args))
  path <- tempfile(fileext = ".html")
  on.exit(unlink(path))
  sw <- sweep_backtest(bars, sweep_test_strategy, list(n = c(5, 10, 20), stop_loss = c(0.01, NA)))
  backtest_report(sw, path)
  html <- read_text(path)
  expect_match(html, "<h2>Best parameter set</h2>", fixed = TRUE)
  expect_match(html, "<caption>sharpe by n</caption>", fixed = TRUE)
  expect_match(html, "6 parameter sets over 300 bars, sorted by sharpe", fixed = TRUE)
  expect_identical(count_matches("<img ", html), 1L)

  wf <- walk_forward(bars, sweep_test_strategy, list(n = c(5, 10)), train = 100, test = 50)
  backtest_report(wf, path)
  html <- read_text(path)
  windows <- regmatches(html, regexpr("<h2>Windows and chosen parameters</h2>.*?</table>", html))
  # A row per window with its chosen n.
  expect_identical(count_matches("<tr>", windows), nrow(wf$windows) + 1L)
  expect_match(windows, "<th>n</th>", fixed = TRUE)
  expect_identical(count_matches("<img ", html), 2L)
})

test_that("a portfolio's report draws the figures a backtest's has", {
  bars <- pf_universe(2, 60)
  pf <- backtest_portfolio(bars, pf_indicators(bars))
  path <- tempfile(fileext = ".html")
  on.exit(unlink(path))
  backtest_report(pf, path)
  html <- read_text(path)
  expect_match(html, "The trades of a portfolio are drawn on the backtest of each instrument.",
               fixed = TRUE)
  # Equity, monthly table and excursions.
  expect_identical(count_matches("<img ", html), 3L)
  trades <- regmatches(html, regexpr("<table class=\"trades\">.*?</table>", html))
  expect_identical(count_matches("<tr>", trades), nrow(pf$trades) + 1L)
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
  expect_identical(seen$images, "4")
  expect_identical(seen$loaded, "4")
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
  expect_identical(seen$loaded, "3")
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
