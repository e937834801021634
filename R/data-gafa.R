#' Daily bars of four US technology stocks, 2014 to 2018
#'
#' A small real universe for [backtest_portfolio()]: five years of daily
#' open, high, low and close prices and volumes of Apple (AAPL), Amazon
#' (AMZN), Facebook (FB) and Alphabet's class C shares (GOOG) on the US
#' stock market, 1258 trading days each from 2 January 2014 to 31 December
#' 2018.
#'
#' Prices are in US dollars, as Yahoo Finance gave them in 2019: adjusted
#' for splits (Apple's seven-for-one of June 2014), not for dividends. The
#' four share the exchange's calendar, so weekends and holidays are missing
#' from all of them. `gafa$AAPL` is the package's [aapl].
#'
#' @format A named list of four data frames, one per stock (named by its
#'   ticker), each with 1258 rows and the columns
#' \describe{
#'   \item{`Date`}{trading day, class `Date`}
#'   \item{`Open`, `High`, `Low`, `Close`}{prices of the day, US dollars}
#'   \item{`Volume`}{shares traded}
#' }
#' @source The data set `gafa_stock` of the CRAN package tsibbledata
#'   (version 0.4.1, by Mitchell O'Hara-Wild, Rob Hyndman, Earo Wang and
#'   Rakshitha Godahewa, licence GPL-3), which took them from Yahoo
#'   Finance's historical prices. Its column `Adj_Close` is left out and the
#'   rows are split by symbol; nothing else is changed. vostrel is licensed
#'   under the GPL-3 as well.
#' @examples
#' str(gafa, max.level = 1)
#' hold <- lapply(gafa, function(b) rep(1, nrow(b)))   # buy and hold, equal shares
#' backtest_stats(backtest_portfolio(gafa, hold))[c("total_return", "max_drawdown")]
#' @name gafa
#' @docType data
#' @keywords datasets
NULL
