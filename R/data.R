#' Apple daily bars, 2014 to 2018
#'
#' Five years of daily open, high, low and close prices and volumes of Apple
#' Inc. (ticker AAPL) on the US stock market: 1258 trading days from
#' 2 January 2014 to 31 December 2018, real market data for trying out
#' strategies.
#'
#' Prices are in US dollars and adjusted for the seven-for-one share split of
#' June 2014 (so the whole series is on one scale), not for dividends. The
#' bars are the exchange's trading days, so weekends and holidays are
#' missing and the spacing of the dates is read as 252 bars a year.
#'
#' @format A data frame with 1258 rows and 6 columns:
#' \describe{
#'   \item{`Date`}{trading day, class `Date`}
#'   \item{`Open`, `High`, `Low`, `Close`}{prices of the day, US dollars}
#'   \item{`Volume`}{shares traded}
#' }
#' @source The `AAPL` rows of the data set `gafa_stock` of the CRAN package
#'   tsibbledata (version 0.4.1, by Mitchell O'Hara-Wild, Rob Hyndman, Earo
#'   Wang and Rakshitha Godahewa, licence GPL-3), which took them from Yahoo Finance's
#'   historical prices. Its column `Adj_Close` and the symbol are left out;
#'   nothing else is changed. vostrel is licensed under the GPL-3 as well.
#' @examples
#' str(aapl)
#' bt <- backtest(aapl, rep(1, nrow(aapl)))   # buy and hold
#' backtest_stats(bt)[c("total_return", "annual_return", "max_drawdown")]
#' @name aapl
#' @docType data
#' @keywords datasets
NULL
