bars <- do.call(make_bars, c(list(300, seed = 1), sweep_test_bars_args))

test_that("a worker that dies costs only its own rows", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  skip_if(nzchar(Sys.getenv("VOSTREL_VALGRIND")), "workers run outside valgrind")
  main <- Sys.getpid()
  # Kills the process it runs in for n = 7, but only in a worker: the
  # sequential reference run survives it.
  deadly <- function(ohlc, n) {
    if (n == 7 && Sys.getpid() != main) tools::pskill(Sys.getpid(), tools::SIGKILL)
    sweep_test_strategy(ohlc, n)
  }
  grid <- list(n = c(5, 7, 10, 20), stop_loss = c(0.01, NA))
  reference <- with_plan(future::sequential, sweep_backtest(bars, deadly, grid))
  # One row per chunk, so that the chunk of the killing rows holds nothing else.
  expect_warning(
    sw <- with_plan(future::multisession, sweep_backtest(bars, deadly, grid, chunk_size = 1),
                    workers = 2),
    "2 of 8 parameter sets failed.*row 2 \\(n = 7, stop_loss = 0.01\\): the worker running this row stopped twice",
    class = "vostrel_warning_sweep")
  dead <- sw$n == 7
  expect_identical(sum(dead), 2L)
  expect_true(all(is.na(sw$sharpe[dead])))
  expect_match(sw$error[dead], "stopped twice")
  kept <- sw[!dead, names(reference)]
  expect_identical(kept, reference[reference$n != 7, ], ignore_attr = TRUE)
  expect_true(all(is.na(sw$error[!dead])))
})

test_that("a sweep is identical under sequential, multisession and cluster plans", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  skip_if(nzchar(Sys.getenv("VOSTREL_VALGRIND")), "workers run outside valgrind")
  noisy <- function(ohlc, n) {
    ind <- sweep_test_strategy(ohlc, n, short = TRUE)
    ind * (stats::runif(length(ind)) > 0.2)
  }
  grid <- list(n = c(5, 10, 20), stop_trailing = c(0.01, 0.03, NA), profit_target = c(0.02, NA),
               max_short = c(-1, 6))
  run <- function(plan, ...) {
    with_plan(plan, {
      set.seed(11)
      sweep_backtest(bars, noisy, grid, commission = 1e-3, chunk_size = 7)
    }, ...)
  }
  sequential <- run(future::sequential)
  expect_identical(run(future::multisession, workers = 2), sequential, ignore_attr = "call")
  expect_identical(run(future::cluster, workers = c("localhost", "localhost")), sequential,
                   ignore_attr = "call")
})

test_that("walk_forward() advances one progress bar over all its windows", {
  skip_if_not_installed("progressr")
  steps <- new.env()
  steps$total <- NULL
  steps$done <- 0
  handler <- function(...) {
    progressr::make_progression_handler("vostrel_test", reporter = list(
      initiate = function(config, state, progression, ...) {
        steps$total <- c(steps$total, config$max_steps)
      },
      update = function(config, state, progression, ...) steps$done <- state$step
    ), intrusiveness = 0, ...)
  }
  grid <- list(n = c(5, 10), stop_loss = c(0.01, NA))
  with_plan(future::sequential, progressr::with_progress(
    walk_forward(bars, sweep_test_strategy, grid, train = 100, test = 50),
    handlers = handler, enable = TRUE
  ))
  windows <- nrow(vostrel:::walk_windows(nrow(bars), 100, 50))
  expect_equal(steps$total, windows * 4)
  expect_equal(steps$done, windows * 4)
})
