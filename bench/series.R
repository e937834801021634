# Gap filling and Laguerre indicators against their peers on 1e7 doubles
# with 10% NA: median times, ratios in the same run, memory per call.
suppressPackageStartupMessages({
  library(vostrel)
  library(bench)
})

set.seed(1)
n <- 1e7
x <- cumsum(rnorm(n))
x[sample(n, n / 10)] <- NA
xs <- locf(x)          # indicators on a complete series, as users feed them
xs[is.na(xs)] <- 0

stopifnot(
  identical(locf(x), data.table::nafill(x, "locf")),
  identical(locf(x), zoo::na.locf(x, na.rm = FALSE))
)

run <- function(label, ...) {
  b <- bench::mark(..., iterations = 7, check = FALSE, filter_gc = FALSE)
  data.frame(
    group = label,
    expr = vapply(b$expression, function(e) paste(deparse(e), collapse = ""), ""),
    median_ms = round(as.numeric(b$median) * 1e3, 1),
    mem_mb = round(as.numeric(b$mem_alloc) / 2^20, 1)
  )
}

res <- rbind(
  run("locf",
      locf(x),
      .Call("vostrel_locfInterface", x, NA_real_, PACKAGE = "vostrel"),
      data.table::nafill(x, "locf"),
      zoo::na.locf(x, na.rm = FALSE)),
  run("laguerre",
      laguerre_filter(xs),
      laguerre_rsi(xs),
      TTR::EMA(xs, 10),
      TTR::RSI(xs))
)
base <- c(locf = res$median_ms[1], laguerre = NA)
res$ratio_to_first <- round(res$median_ms / ave(res$median_ms, res$group, FUN = function(v) v[1]), 2)
input_mb <- round(8 * n / 2^20, 1)
cat(sprintf("n = %g, input %.1f MB\n", n, input_mb))
print(res, row.names = FALSE)

ratio <- function(a, b) res$median_ms[res$expr == a] / res$median_ms[res$expr == b]
cat(sprintf("\nlocf / data.table::nafill:      %.2f  (goal <= 1.1)\n",
            ratio("locf(x)", "data.table::nafill(x, \"locf\")")))
cat(sprintf("zoo::na.locf / locf:           %.1f  (goal >= 10)\n",
            ratio("zoo::na.locf(x, na.rm = FALSE)", "locf(x)")))
cat(sprintf("laguerre_filter / TTR::EMA:    %.2f  (goal <= 1.0)\n",
            ratio("laguerre_filter(xs)", "TTR::EMA(xs, 10)")))
cat(sprintf("TTR::RSI / laguerre_rsi:       %.1f  (goal >= 5)\n",
            ratio("TTR::RSI(xs)", "laguerre_rsi(xs)")))
cat(sprintf("largest allocation / input:    %.2f  (goal <= 3)\n",
            max(res$mem_mb[grepl("^(locf|laguerre|\\.Call)", res$expr)]) / input_mb))
