# Builds data/gafa.rda, the daily bars of Apple, Amazon, Facebook and
# Google from 2014 to 2018, from the data set `gafa_stock` of the CRAN
# package tsibbledata (GPL-3, which took them from Yahoo Finance). The
# package is read from its source archive, so that neither it nor its
# dependencies need to be installed. Run from the package root:
#   Rscript data-raw/gafa.R
dir <- tempfile("tsibbledata")
dir.create(dir)
archive <- utils::download.packages("tsibbledata", destdir = dir,
                                    repos = getOption("repos"),
                                    type = "source")[1L, 2L]
utils::untar(archive, exdir = dir)
env <- new.env()
load(file.path(dir, "tsibbledata", "data", "gafa_stock.rda"), envir = env)
stock <- as.data.frame(unclass(env$gafa_stock)[c("Symbol", "Date", "Open", "High", "Low",
                                                  "Close", "Volume")])
symbols <- unique(as.character(stock$Symbol))
gafa <- lapply(stats::setNames(nm = symbols), function(s) {
  rows <- stock[stock$Symbol == s, -1L]
  rows <- rows[order(rows$Date), ]
  rownames(rows) <- NULL
  rows$Volume <- as.double(rows$Volume)
  rows
})
save(gafa, file = "data/gafa.rda", compress = "xz")
