# CSV files of bars read into xts objects: the time column parsed as ISO
# 8601, the prices found by name, and an adjusted close applied on request.
skip_if_not_installed("xts")

# Writes the lines `lines` to a temporary CSV file, removed when the test
# that called it ends.
local_csv <- function(lines, env = parent.frame()) {
  path <- tempfile(fileext = ".csv")
  writeLines(lines, path)
  do.call(on.exit, list(bquote(unlink(.(path))), add = TRUE), envir = env)
  path
}

# The times of the xts object `x`, without the attributes xts keeps on them.
bar_index <- function(x) {
  t <- if (inherits(x, "xts")) zoo::index(x) else x
  attr(t, "tclass") <- NULL
  if (inherits(t, "Date")) attr(t, "tzone") <- NULL
  t
}

# read_bars() with each reader the machine has: fread needs data.table.
readers <- function() c(if (requireNamespace("data.table", quietly = TRUE)) "fread", "base")
read_with <- function(reader, file, time = NULL, tz = "UTC", adjust = FALSE, sep = ",") {
  vostrel:::read_bars_with(file, time, tz, adjust, sep, reader, quote(read_bars()))
}

test_that("the parser reads ISO 8601 dates and date-times and nothing else", {
  parse <- function(x, tz = "UTC") vostrel:::parse_iso_times(x, tz)
  utc <- function(x) as.POSIXct(x, tz = "UTC")
  ok <- list(
    list(c("2014-01-02", "2016-02-29", NA), as.Date(c("2014-01-02", "2016-02-29", NA))),
    list(c("2014-01-02", "2014-01-02 09:30", "2014-01-02T09:30:15", "2014-01-02 09:30:15.25"),
         utc(c("2014-01-02 00:00:00", "2014-01-02 09:30:00", "2014-01-02 09:30:15",
               "2014-01-02 09:30:15")) + c(0, 0, 0, 0.25)),
    list(c("2014-01-02T09:30:00Z", "2014-01-02T09:30:00+01:00", "2014-01-02 09:30-0530",
           "2014-01-02 09:30:00 +01"),
         utc(c("2014-01-02 09:30:00", "2014-01-02 08:30:00", "2014-01-02 15:00:00",
               "2014-01-02 08:30:00")))
  )
  for (case in ok) {
    got <- parse(case[[1]])
    expect_identical(got$bad, NA_integer_, info = case[[1]][2])
    expect_identical(got$times, case[[2]], info = case[[1]][2])
  }
  bad <- c("2014-02-30", "2015-02-29", "2014-13-01", "2014-00-10", "2014-01-02 24:00",
           "2014-01-02 09:60", "2014-01-02 09:30:60", "01/02/2014", "2014/01/02", "20140102",
           "2014-01-02x", "", " 2014-01-02", "2014-01-02T09:30+15:00", "2014-01-02T09:30+01:61",
           "2014-01-02+01:00")
  for (b in bad) {
    expect_identical(parse(c("2014-01-01", b))$bad, 2L, info = b)
  }
  # On the clock of a zone: summer time counts, the hour it skips is no time.
  ny <- parse(c("2021-03-13 09:30", "2021-07-01 09:30", "2021-07-01 09:30Z"), "America/New_York")
  expect_identical(as.numeric(ny$times),
                   as.numeric(utc(c("2021-03-13 14:30", "2021-07-01 13:30", "2021-07-01 09:30"))))
  expect_identical(attr(ny$times, "tzone"), "America/New_York")
  expect_identical(parse(c("2021-03-14 01:30", "2021-03-14 02:30"), "America/New_York")$bad, 2L)
})

test_that("the shipped file reads as its bars, with both readers", {
  file <- system.file("extdata", "aapl-split.csv", package = "vostrel")
  raw <- utils::read.csv(file, check.names = FALSE)
  for (reader in readers()) {
    bars <- read_with(reader, file)
    expect_s3_class(bars, "xts")
    expect_identical(colnames(bars), c("Open", "High", "Low", "Close", "Adj Close", "Volume"))
    expect_identical(bar_index(bars), as.Date(raw$Date), info = reader)
    expect_identical(unname(zoo::coredata(bars)[, "Close"]), raw$Close, info = reader)
    expect_identical(unname(zoo::coredata(bars)[, "Volume"]), as.double(raw$Volume))
    # Adjusted: every price scaled by adjusted close / close, the close the
    # adjusted close, and no gap at the split of 9 June 2014.
    adj <- read_with(reader, file, adjust = TRUE)
    expect_identical(colnames(adj), c("Open", "High", "Low", "Close", "Volume"))
    a <- zoo::coredata(adj)
    ratio <- raw$`Adj Close` / raw$Close
    expect_identical(unname(a[, "Close"]), raw$`Adj Close`)
    expect_equal(unname(a[, "Open"]), raw$Open * ratio, tolerance = 1e-15)
    expect_equal(unname(a[, "Low"]), raw$Low * ratio, tolerance = 1e-15)
    split <- which(raw$Date == "2014-06-09")
    expect_lt(abs(a[split, "Open"] / a[split - 1L, "Close"] - 1), 0.01)
    expect_gt(abs(raw$Open[split] / raw$Close[split - 1L] - 1), 0.8)
  }
  expect_identical(read_bars(file), read_with(readers()[1], file))
  if (length(readers()) == 2L) {
    expect_identical(read_with("fread", file, adjust = TRUE), read_with("base", file, adjust = TRUE))
  }
  # The result backtests as the same bars with their dates do.
  bt <- backtest(read_bars(file), rep(1, nrow(raw)))
  ref <- backtest(transform(raw, Date = as.Date(Date)), rep(1, nrow(raw)))
  expect_identical(bar_index(bt$index), ref$index)
  expect_equal(as.numeric(bt$returns), ref$returns)
})

test_that("times are taken by name, position or two columns, in the zone given", {
  lines <- c("Day,Hour,Open,High,Low,Close",
             "2024-03-08,09:30,10,11,9,10.5",
             "2024-03-11,09:30,10.5,11,10,10.25",
             "2024-03-11,10:30,10.25,10.5,10,10")
  file <- local_csv(lines)
  want <- as.POSIXct(c("2024-03-08 09:30", "2024-03-11 09:30", "2024-03-11 10:30"),
                     tz = "America/New_York")
  stamps <- local_csv(c("Gmt time,o,h,l,c",
                        paste0(c("2024-03-08 14:30:00Z", "2024-03-11T09:30-04:00",
                                 "2024-03-11 10:30"), ",1,2,0,1")))
  for (reader in readers()) {
    both <- read_with(reader, file, time = c("Day", "Hour"), tz = "America/New_York")
    expect_identical(bar_index(both), want, info = reader)
    expect_identical(unname(zoo::coredata(both)[, "Close"]), c(10.5, 10.25, 10))
    expect_identical(bar_index(read_with(reader, file, time = c(1, 2), tz = "America/New_York")),
                     want)
    # The days alone repeat a time.
    expect_error(read_with(reader, file, time = 1),
                 "row 3 (2024-03-11) at the same time as row 2", fixed = TRUE,
                 class = "vostrel_error_argument")
    # A second date in another form is left out rather than read.
    two_dates <- local_csv(c("Time,Open,High,Low,Close,Settlement date",
                             "2024-03-08 09:30,1,2,0,1,03/12/2024",
                             "2024-03-08 09:35,1,2,0,1,03/12/2024"))
    expect_identical(colnames(read_with(reader, two_dates)), c("Open", "High", "Low", "Close"))
    # Missing prices as Yahoo writes them, and with spaces after the commas.
    gaps <- local_csv(c("Date, Open, High, Low, Close, Volume",
                        "2024-03-08, 1, 2, 0, 1, 5", "2024-03-11, null, null, null, null, 0",
                        "2024-03-12, 1, 2, 0, , 7"))
    got <- zoo::coredata(read_with(reader, gaps))
    expect_identical(unname(got[, "Close"]), c(1, NA, NA), info = reader)
    expect_identical(unname(got[, "Volume"]), c(5, 0, 7), info = reader)
    # Found by its name, offsets kept, the rest on the clock of `tz`.
    got <- read_with(reader, stamps, tz = "America/New_York")
    expect_identical(as.numeric(zoo::index(got)), as.numeric(want))
  }
})

test_that("what cannot be read is an error that names it", {
  good <- c("Date,Open,High,Low,Close", "2024-01-02,1,2,0,1", "2024-01-03,1,2,0,1")
  us <- local_csv(c("Date,Open,High,Low,Close", "2024-01-02,1,2,0,1", "01/03/2024,1,2,0,1"))
  no_time <- local_csv(c("a,Open,High,Low,Close", "x,1,2,0,1"))
  file <- local_csv(good)
  cases <- list(
    list(us, NULL, "UTC", FALSE, "column \"Date\" holds \"01/03/2024\" at row 2"),
    list(no_time, NULL, "UTC", FALSE, "`time` must be NULL, or the name"),
    list(file, "Time", "UTC", FALSE, "columns are \"Date\", \"Open\""),
    list(file, 9, "UTC", FALSE, "`time` must be"),
    list(file, NULL, "Mars/Olympus", FALSE, "`tz` must be one time zone name"),
    list(file, NULL, "UTC", TRUE, "`adjust` must be FALSE for a file without exactly one adjusted"),
    list(file.path(tempdir(), "no-such-file.csv"), NULL, "UTC", FALSE,
         "`file` must be the path of one CSV file that exists"),
    list(tempdir(), NULL, "UTC", FALSE, "`file` must be the path")
  )
  for (reader in readers()) {
    for (case in cases) {
      err <- expect_error(read_with(reader, case[[1]], case[[2]], case[[3]], case[[4]]),
                          class = "vostrel_error_argument", info = case[[5]])
      expect_match(conditionMessage(err), case[[5]], fixed = TRUE, info = reader)
    }
  }
})
