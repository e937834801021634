# Signal detection on 1e5, 1e6 and 1e7 bars: median times of the entry
# points and of the R functions, each against one pass that copies the
# series (`x + 0`), and zigzag() against TTR::ZigZag. Times should grow
# linearly with the number of bars.
#
# Beyond about 32 MB an R vector is fresh memory from the system, and the
# first write to every page costs more than the work of these passes; the
# zig-zag result is five vectors (32 bytes a bar against the 8 of the copy
# pass), so its ratio to `x + 0` at 1e7 bars is mostly that.
suppressPackageStartupMessages({
  library(vostrel)
  library(bench)
})
# Run from the package's root (as `make bench` does).
source(file.path("tests", "testthat", "helper-bars.R"))

sizes <- c(1e5, 1e6, 1e7)
iterations <- c(`1e+05` = 100, `1e+06` = 30, `1e+07` = 7)

# Each expression is timed on its own after a full collection, so that no
# expression pays for the garbage of the one before it. Two medians: over
# all iterations (what a user waits, collections included) and over the
# iterations without a collection (the work of the call itself).
median_ms <- function(expr_list, n_iter) {
  t(vapply(expr_list, function(e) {
    invisible(gc())
    b <- bench::mark(exprs = list(e), iterations = n_iter, check = FALSE,
                     filter_gc = FALSE, memory = FALSE)
    times <- as.numeric(b$time[[1]]) * 1e3
    gcs <- b$gc[[1]]
    clean <- rowSums(gcs[, c("level0", "level1", "level2")]) == 0
    c(all = stats::median(times),
      no_gc = if (any(clean)) stats::median(times[clean]) else NA_real_)
  }, numeric(2)))
}

rows <- list()
for (n in sizes) {
  set.seed(1)
  # Closes of the tests' bars: positive and near 100 at every size.
  x <- make_bars(n, volatility = 0.002, half_life = 2000)[, "Close"]
  thresholds <- rep(0.01, n)
  distances <- 0.01 * x
  enter_long <- stats::runif(n) < 0.02
  exit_long <- stats::runif(n) < 0.02
  enter_short <- stats::runif(n) < 0.02
  exit_short <- stats::runif(n) < 0.02
  indicator <- build_indicator(enter_long, exit_long, enter_short, exit_short)

  exprs <- list(
    "x + 0" = quote(x + 0),
    ".Call zigZag" = quote(.Call("vostrel_zigZagInterface", x, thresholds, TRUE,
                                 PACKAGE = "vostrel")),
    "zigzag()" = quote(zigzag(x, 0.01)),
    "TTR::ZigZag" = quote(TTR::ZigZag(x, change = 1, percent = TRUE)),
    ".Call trendline" = quote(.Call("vostrel_indicatorFromTrendlineInterface", x, distances,
                                    PACKAGE = "vostrel")),
    "trendline_indicator()" = quote(trendline_indicator(x, distances)),
    ".Call constructIndicator" = quote(.Call("vostrel_constructIndicatorInterface",
                                             enter_long, exit_long, enter_short, exit_short,
                                             PACKAGE = "vostrel")),
    "build_indicator()" = quote(build_indicator(enter_long, exit_long, enter_short,
                                                exit_short)),
    "build_indicator(1 cond)" = quote(build_indicator(enter_long)),
    ".Call capTradeDuration" = quote(.Call("vostrel_capTradeDurationInterface", indicator,
                                           3L, 3L, 20L, 20L, FALSE, PACKAGE = "vostrel")),
    "cap_duration()" = quote(cap_duration(indicator, 3, 20, 3, 20))
  )
  # TTR::ZigZag is run once per size only: it is the slow one.
  ttr <- exprs["TTR::ZigZag"]
  exprs[["TTR::ZigZag"]] <- NULL
  # One round of every expression first, so that the allocator has seen
  # every result size before anything is timed.
  for (e in exprs) eval(e)
  t_ms <- median_ms(exprs, iterations[[format(n)]])
  t_ms <- rbind(t_ms, median_ms(ttr, max(3, iterations[[format(n)]] %/% 5)))
  rows[[length(rows) + 1]] <- data.frame(
    n = format(n), expr = rownames(t_ms),
    median_ms = round(t_ms[, "all"], 2),
    x_copy_ratio = round(t_ms[, "all"] / t_ms["x + 0", "all"], 2),
    no_gc_ms = round(t_ms[, "no_gc"], 2),
    no_gc_ratio = round(t_ms[, "no_gc"] / t_ms["x + 0", "no_gc"], 2)
  )
}
res <- do.call(rbind, rows)
cat("Median times (ms) and ratio to one copy pass `x + 0` of the same size;",
    "no_gc: iterations without a garbage collection only\n\n")
print(res, row.names = FALSE)

cat("\nTTR::ZigZag / zigzag() (goal >= 10):\n")
for (s in unique(res$n)) {
  r <- res[res$n == s, ]
  cat(sprintf("  n = %-6s  %.1f   (entry point: %.1f)\n", s,
              r$median_ms[r$expr == "TTR::ZigZag"] / r$median_ms[r$expr == "zigzag()"],
              r$median_ms[r$expr == "TTR::ZigZag"] / r$median_ms[r$expr == ".Call zigZag"]))
}

cat("\nGrowth per 10x bars (time at n / time at n/10; linear is about 10):\n")
wide <- stats::reshape(res[, c("n", "expr", "median_ms")], idvar = "expr", timevar = "n",
                       direction = "wide")
wide$`1e6/1e5` <- round(wide$`median_ms.1e+06` / wide$`median_ms.1e+05`, 1)
wide$`1e7/1e6` <- round(wide$`median_ms.1e+07` / wide$`median_ms.1e+06`, 1)
print(wide[, c("expr", "1e6/1e5", "1e7/1e6")], row.names = FALSE)
