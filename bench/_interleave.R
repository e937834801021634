# Timing for the benchmarks: every expression is run once per round, in a
# new random order each round, so that the machine's load drifts over all
# of them alike; the median of the rounds is reported. Only ratios measured
# in one such run mean anything on a shared machine.
# `times` runs each expression that many times per measurement, for calls
# too short for the clock.
interleave <- function(exprs, rounds = 11L, times = 1L, env = parent.frame()) {
  out <- matrix(NA_real_, rounds, length(exprs), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(rounds)) {
    for (k in sample(seq_along(exprs))) {
      # Each expression starts from a collected heap, so that what ran
      # before it (a large result left for the collector) is not billed to it.
      invisible(gc(FALSE))
      t0 <- proc.time()[["elapsed"]]
      for (i in seq_len(times)) eval(exprs[[k]], env)
      out[r, k] <- (proc.time()[["elapsed"]] - t0) / times
    }
  }
  apply(out, 2, stats::median)
}
