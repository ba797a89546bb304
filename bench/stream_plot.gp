# One stretch of stream_bench's real-time run: speech, every partial and final
# commit over time, and the latency of each utterance beside its floor.
#
#   gnuplot -e "data='DIR'; out='FILE.png'; x0=10; x1=40" bench/stream_plot.gp
#
# DIR holds commits.dat, latency.dat (stream_bench); x0 and x1 bound the
# stretch in seconds of the stream.
if (!exists("x0")) x0 = 0
if (!exists("x1")) x1 = 30
commits = data.'/commits.dat'
latency = data.'/latency.dat'

set terminal pngcairo size 1400,820 font "sans,10"
set output out
set multiplot layout 2,1 title sprintf("Live stream at real-time pace, %g s to %g s: tiny-shaped model, 4 threads, step 500 ms, window 5,000 ms", x0, x1)
set xrange [x0:x1]
set grid xtics lc rgb "#dddddd"
set key outside right top vertical

# Top: one row per utterance. The grey bar is its speech; each commit is drawn
# as the window it covers, at its row (partials above, finals below), with a
# dot where the read that returned it came back.
set tmargin at screen 0.93
set bmargin at screen 0.42
set lmargin at screen 0.07
set rmargin at screen 0.84
set ylabel "utterance"
set format x ""
set ytics 1
set offsets 0, 0, 0.6, 0.6
inside(x) = (x >= x0 && x <= x1) ? 1 : NaN
plot latency using 2:($1*inside($3)):($3-$2):(0) with vectors nohead lw 10 lc rgb "#c8c8c8" title "speech", \
     commits using 3:($5 == 0 ? $2 + 0.18 : 1/0):($4-$3):(0) with vectors nohead lw 1.5 lc rgb "#3b75af" title "partial: window", \
     commits using 1:($5 == 0 ? $2 + 0.18 : 1/0) with points pt 7 ps 0.9 lc rgb "#3b75af" title "partial: read", \
     commits using 3:($5 == 1 ? $2 - 0.18 : 1/0):($4-$3):(0) with vectors nohead lw 1.5 lc rgb "#c03d3e" title "final: window", \
     commits using 1:($5 == 1 ? $2 - 0.18 : 1/0) with points pt 5 ps 0.9 lc rgb "#c03d3e" title "final: read"

# Bottom: each utterance's latency (end of speech to the read of its final)
# beside its floor, drawn at the end of its speech.
set tmargin at screen 0.40
set bmargin at screen 0.07
set ylabel "ms"
set xlabel "seconds of the stream (= wall seconds since the first write)"
set format x "%g"
set ytics auto
set offsets 0, 0, 0, 0
set yrange [0:*]
set style fill solid 0.85 noborder
set boxwidth 0.35
plot latency using ($3-0.2):5 with boxes lc rgb "#c03d3e" title "latency", \
     latency using ($3+0.2):6 with boxes lc rgb "#8c8c8c" title "floor", \
     latency using ($3+0.2):7 with boxes lc rgb "#d0d0d0" title "  of which grid"
unset multiplot
