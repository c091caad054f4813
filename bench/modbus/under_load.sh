#!/bin/sh
# Both daemons' Modbus register sweep under one and the same load, each as a
# ratio to a bare libmodbus slave measured in the same rounds (bench/sim's
# sim_cost). The load is busy loops on the two cores the daemon runs on; the
# daemon's Modbus thread pins itself to CPU 0 and its detection thread to
# CPU 4, so the default cores are 0 and 4, and the bare slave's thread is
# pinned to CPU 0 beside the daemon's Modbus thread. Passes alternate the
# daemons, so each meets the load the other met:
#   tests/system/nsrun --timeout 1800 -- \
#     $PWD/bench/modbus/under_load.sh [build dir] [seconds] [rounds] [passes]
# Cases: the line-laser daemon with detection off and on (register 200 = 1,
# its pipeline then runs on every frame), the structured-light daemon (its
# registers stay 0; its cameras run).
# CPUS (taskset list, default 0,4): the daemon's cores and the load's.
# LOAD_PER_CPU (default 2): busy loops per core; 0 measures without load.
# FLOOR_CPUS (default 0): the bare slave's thread. DRIVER_CPUS: the client's.
# BINARIES replaces the daemons' directory (e.g. an older build's src/main);
# BEFORE names a second one (e.g. the main branch's src/main), measured by
# turns with the first in every pass, so before and after meet one load.
build="${1:-build}"; seconds="${2:-2}"; rounds="${3:-5}"; passes="${4:-2}"
bin="${BINARIES:-$build/src/main}"
cpus="${CPUS:-0,4}"
per_cpu="${LOAD_PER_CPU:-2}"
export FLOOR_CPUS="${FLOOR_CPUS:-0}"
driver_pin=""
[ -n "${DRIVER_CPUS:-}" ] && driver_pin="taskset -c $DRIVER_CPUS"
"$build/platform/sim/tools/sim_factory_calibration" "$BRONTAL_WS" || exit 1

load_pids=""
stop_load() { [ -n "$load_pids" ] && kill $load_pids 2>/dev/null; load_pids=""; }
trap stop_load EXIT INT TERM
for cpu in $(echo "$cpus" | tr ',' ' '); do
    n=0
    while [ "$n" -lt "$per_cpu" ]; do
        taskset -c "$cpu" sh -c 'while :; do :; done' &
        load_pids="$load_pids $!"
        n=$((n + 1))
    done
done
echo "load: $per_cpu busy loops on each of cores $cpus; daemon on $cpus, floor on $FLOOR_CPUS"

rc=0
pass=1
while [ "$pass" -le "$passes" ]; do
    for daemon_case in "brontal modbus" "brontal modbus-detect" "brontal_3d modbus"; do
        for dir in ${BEFORE:+"$BEFORE"} "$bin"; do
            set -- $daemon_case
            echo "== pass $pass: $dir/$1, $2; load $(cut -d' ' -f1-3 /proc/loadavg)"
            # taskset execs the daemon, so $! is the daemon itself.
            env -u BRONTAL_SIM taskset -c "$cpus" "$dir/$1" > /dev/null 2>&1 &
            daemon=$!
            $driver_pin "$build/bench/sim/sim_cost" "$2" "$seconds" "$rounds" || rc=$?
            kill "$daemon"
            wait "$daemon"
            # The next daemon binds the same ports.
            while [ -n "$(ss -Hltn 'sport = :502 or sport = :30200')" ]; do sleep 0.2; done
        done
    done
    pass=$((pass + 1))
done
stop_load
exit $rc
