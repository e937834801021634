# The trade bootstrap at scale: 10,000 paths of 1,000 trades in blocks of
# 10, the native replay set against the plain-R replay the tests use (run on
# 200 of the paths and scaled up) and against the draws alone, which R makes.
suppressPackageStartupMessages(library(vostrel))
source("tests/testthat/helper-bootstrap.R")
bootstrap_draws <- vostrel:::bootstrap_draws
bootstrap_paths <- vostrel:::bootstrap_paths

set.seed(1)
m <- 1000L
paths <- 10000L
block <- 10L
returns <- stats::rnorm(m, 0.001, 0.02)
draws_s <- system.time(starts <- bootstrap_draws(m, paths, block))[["elapsed"]]
native_s <- system.time(bootstrap_paths(returns, starts, block, 1))[["elapsed"]]
part <- 200L
plain_s <- system.time(bootstrap_reference(returns, starts[, seq_len(part)], block, 1))[["elapsed"]] *
  paths / part
cat(sprintf("%d paths of %d trades: draws %.3f s, native replay %.3f s, plain R %.1f s (%.0f times slower)\n",
            paths, m, draws_s, native_s, plain_s, plain_s / max(native_s, 1e-3)))
