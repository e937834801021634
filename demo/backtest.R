# A Laguerre-RSI swing strategy on five years of Apple's daily bars: buy when
# the oscillator turns up out of the oversold zone, sell when it turns down
# out of the overbought zone, with a trailing stop and a profit target
# working inside the bars. Prints the summary and writes, in the working
# directory, backtest.png (the equity curve above the drawdown, next to the
# trades' excursions) and report.html (the whole report in one page that
# opens offline).
library(vostrel)

bars <- aapl                                 # Date, Open, High, Low, Close, Volume
rsi <- laguerre_rsi(bars$Close, gamma = 0.5) # 0 to 1, known at each close

# Crossings, judged at the close of each bar: the trade opens at that close.
prev <- c(NA, rsi[-length(rsi)])
turns_up <- prev <= 0.2 & rsi > 0.2
turns_down <- prev >= 0.8 & rsi < 0.8
position <- build_indicator(enter_long = turns_up, exit_long = turns_down)

# A 3 % trailing stop and a 10 % target, on the cent.
bt <- backtest(bars, position, stop_trailing = 0.03, profit_target = 0.10,
               tick_size = 0.01)

print(summary(bt))
cat("\nFirst trades:\n")
print(head(as.data.frame(bt)[c("EntryTime", "ExitTime", "ExitPrice", "Gain", "Bars",
                                "ReasonLabel")]), digits = 4)

file <- "backtest.png"
grDevices::png(file, width = 1400, height = 700, res = 110)
# The equity curve with the drawdown below it on the left two thirds, the
# excursions on the right.
graphics::par(fig = c(0, 2 / 3, 0, 1))
plot(bt, main = "Laguerre RSI on AAPL, 3 % trailing stop, 10 % target")
graphics::par(fig = c(2 / 3, 1, 0, 1), new = TRUE)
plot(bt, type = "excursions")
invisible(grDevices::dev.off())
cat(sprintf("\nPlot written to %s\n", normalizePath(file)))

report <- backtest_report(bt, "report.html", ohlc = bars,
                          title = "Laguerre RSI on AAPL, 3 % trailing stop, 10 % target")
cat(sprintf("Report written to %s\n", report))
