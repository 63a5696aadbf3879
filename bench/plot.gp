# Requests per second of each server per case, from bench/bench.py's rps.dat.
# Call with: gnuplot -e "datafile='rps.dat'; outfile='rps.png'" plot.gp
set terminal pngcairo size 900,360 font "sans,9"
set output outfile
set title "GET /api/token, requests per second (median of the rounds)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key outside right top
set ylabel "requests per second"
set yrange [0:*]
set grid ytics
set xtics rotate by -20 left nomirror
set format y "%.0s%c"
plot datafile using 2:xtic(1) title columnhead(2) lc rgb "#1f77b4", \
     '' using 3 title columnhead(3) lc rgb "#aec7e8", \
     '' using 4 title columnhead(4) lc rgb "#ff7f0e", \
     '' using 5 title columnhead(5) lc rgb "#ffbb78", \
     '' using 6 title columnhead(6) lc rgb "#2ca02c", \
     '' using 7 title columnhead(7) lc rgb "#9467bd"
