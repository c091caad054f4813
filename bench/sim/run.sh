#!/bin/sh
# Runs sim_cost against each daemon, first on the built-in head (no
# BRONTAL_SIM: the head writes nothing) and then with BRONTAL_SIM set, so
# the simulator's own cost shows beside the one a daemon without it pays:
#   tests/system/nsrun --timeout 900 -- $PWD/bench/sim/run.sh [build dir] [seconds] [rounds]
# The line-laser daemon serves the Modbus sweep, the structured-light one
# getDlpStatus. BINARIES replaces the daemons' directory (e.g. an older
# build's src/main), to compare before and after. DAEMON_CPUS and
# DRIVER_CPUS (taskset lists) pin the daemon and the driver to cores of
# their own.
build="${1:-build}"; seconds="${2:-3}"; rounds="${3:-4}"
bin="${BINARIES:-$build/src/main}"
daemon_pin=""; driver_pin=""
[ -n "${DAEMON_CPUS:-}" ] && daemon_pin="taskset -c $DAEMON_CPUS"
[ -n "${DRIVER_CPUS:-}" ] && driver_pin="taskset -c $DRIVER_CPUS"
"$build/platform/sim/tools/sim_factory_calibration" "$BRONTAL_WS" || exit 1
rc=0
for daemon_case in "brontal modbus" "brontal_3d dlp"; do
    set -- $daemon_case
    for head in built-in sim-dir; do
        sim_dir=""
        if [ "$head" = sim-dir ]; then
            sim_dir="$(mktemp -d "${BRONTAL_TEST_DIR:-/tmp}/head.XXXXXX")"
        fi
        echo "== $1, head: $head; load $(cut -d' ' -f1-3 /proc/loadavg)"
        # env and taskset exec the daemon, so $! is the daemon itself.
        if [ -n "$sim_dir" ]; then
            env BRONTAL_SIM="$sim_dir" $daemon_pin "$bin/$1" > /dev/null 2>&1 &
        else
            env -u BRONTAL_SIM $daemon_pin "$bin/$1" > /dev/null 2>&1 &
        fi
        daemon=$!
        $driver_pin "$build/bench/sim/sim_cost" "$2" "$seconds" "$rounds" || rc=$?
        kill "$daemon"
        wait "$daemon"
        # The next daemon binds the same ports.
        while [ -n "$(ss -Hltn 'sport = :502 or sport = :30200')" ]; do sleep 0.2; done
        [ -n "$sim_dir" ] && echo "events.log: $(wc -l < "$sim_dir/events.log") lines"
    done
done
exit $rc
