#!/bin/sh
# Compiler and linker launcher that appends one line per compile or link to
# $BRONTAL_CPU_LOG: user and system CPU seconds, wall seconds, the kind
# (cc or link) and the output file. Configure a tree without ccache with
#   -DCMAKE_CXX_COMPILER_LAUNCHER=$PWD/bench/build_time/cpu_launcher.sh
# (and the same for C and for CMAKE_CXX_LINKER_LAUNCHER), then sum the log
# with bench/build_time/cpu_summary.py.
out=""
prev=""
kind=link
for a in "$@"; do
  [ "$prev" = "-o" ] && out="$a"
  [ "$a" = "-c" ] && kind=cc
  prev="$a"
done
exec /usr/bin/time -a -o "${BRONTAL_CPU_LOG:?set BRONTAL_CPU_LOG to the log file}" -f "%U %S %e $kind $out" "$@"
