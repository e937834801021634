# Random arguments through .Call into every entry point. Each call must
# either return a result of the right shape or fail with an R error, and
# must leave its arguments as they were. Cases come from fixed seeds; a
# failure message names the seed and shows the arguments, and
# `fuzz_case(entry, seed)` from helper-fuzz.R replays it.

fuzz_seed_base <- 20261222L
fuzz_cases <- as.integer(Sys.getenv("VOSTREL_FUZZ_CASES", "300"))

test_that("the fuzz table covers all twelve entry points", {
  expect_length(fuzz_entries, 12L)
  for (entry in names(fuzz_entries)) {
    expect_true(is.loaded(entry, PACKAGE = "vostrel"), label = entry)
  }
})

for (entry in names(fuzz_entries)) {
  test_that(paste(entry, "survives random arguments"), {
    k <- match(entry, names(fuzz_entries))
    problems <- character()
    outcomes <- c(succeeded = 0L, failed = 0L)
    for (i in seq_len(fuzz_cases)) {
      run <- fuzz_case(entry, fuzz_seed_base + 100000L * k + i)
      outcomes[if (run$succeeded) "succeeded" else "failed"] <-
        outcomes[if (run$succeeded) "succeeded" else "failed"] + 1L
      if (!is.null(run$problem)) problems <- c(problems, run$problem)
    }
    expect(length(problems) == 0L, sprintf(
      "%d of %d cases went wrong; the first:\n%s", length(problems), fuzz_cases,
      paste(utils::head(problems, 2L), collapse = "\n\n")
    ))
    # Both paths must be exercised, or the cases have drifted away from the
    # entry point's rules.
    expect_gt(outcomes[["succeeded"]], fuzz_cases / 10)
    expect_gt(outcomes[["failed"]], fuzz_cases / 10)
  })
}

# The fuzz cases are over: a crash after this point is none of theirs.
if (nzchar(Sys.getenv("VOSTREL_FUZZ_TRACE"))) writeLines(character(), Sys.getenv("VOSTREL_FUZZ_TRACE"))

test_that("an R error inside a conversion releases what the call holds", {
  # options(warn = 2) turns R's coercion warning into an R error, which
  # longjmps over the C++ frames of the call unless the coercion runs under
  # R_UnwindProtect; the vectors already converted then stay preserved for
  # the rest of the session (here 4 MB per call).
  ohlc <- matrix(1, 10, 4)
  leak <- function() {
    .Call("vostrel_processTradesInterface", ohlc, rep(1L, 1e6), 1e10, 1L, NA_real_,
          NA_real_, NA_real_, 0L, 0, PACKAGE = "vostrel")
  }
  before <- gc(full = TRUE)[2L, 2L]
  for (i in 1:20) {
    old <- options(warn = 2)
    err <- tryCatch(leak(), error = function(e) e)
    options(old)
    expect_match(conditionMessage(err), "converted from warning")
  }
  expect_lt(gc(full = TRUE)[2L, 2L] - before, 20)
})
