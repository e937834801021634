# inst/extdata/aapl-split.csv: Apple's daily bars of April to June 2014 as
# they were traded, with the adjusted close a download gives, for the
# example of read_bars(adjust = TRUE). Built from the package's `aapl`,
# whose prices are adjusted for the 7-for-1 split of 9 June 2014 only: the
# bars before the split are put back at their traded prices (7 times, to
# the cent) and volumes (a seventh), and the adjusted close takes both the
# split and the dividend of 3.29 a share (before the split) that went ex on
# 8 May 2014 out of the earlier closes. Run from the repository's root.
load("data/aapl.rda")
bars <- aapl[aapl$Date >= as.Date("2014-04-01") & aapl$Date <= as.Date("2014-06-30"), ]
before <- bars$Date < as.Date("2014-06-09")
prices <- c("Open", "High", "Low", "Close")
bars[before, prices] <- round(7 * bars[before, prices], 2)
bars[!before, prices] <- round(bars[!before, prices], 2)
bars$Volume[before] <- round(bars$Volume[before] / 7)
ex <- which(bars$Date == as.Date("2014-05-08"))
dividend <- 1 - 3.29 / bars$Close[ex - 1L]
factor <- ifelse(before, 1 / 7, 1) * ifelse(seq_len(nrow(bars)) < ex, dividend, 1)
out <- data.frame(Date = format(bars$Date), bars[prices],
                  `Adj Close` = round(bars$Close * factor, 6), Volume = bars$Volume,
                  check.names = FALSE)
utils::write.csv(out, "inst/extdata/aapl-split.csv", row.names = FALSE, quote = FALSE)
