#!/bin/sh
# Runs sdk_load against a line-laser daemon inside the namespace runner:
#   tests/system/nsrun --timeout 900 -- bench/sdk/run.sh [build dir] [sdk_load options...]
# DAEMON_CPUS and DRIVER_CPUS (taskset lists, e.g. 0-3 and 4-7) pin the
# daemon and the driver to cores of their own, so that neither takes the
# other's cores and the raw client and the library meet the same ones.
# BEFORE_LIB (a directory holding an older library under the name of the
# build's SONAME, e.g. libbrontal_sdk.so.0.2) runs the
# driver on that library and then on the build's one, RUNS times by turns
# (default 1), in the same daemon start, so both meet the same daemon and
# the same load.
build="${1:-build}"; [ $# -gt 0 ] && shift
daemon_pin=""; driver_pin=""
[ -n "${DAEMON_CPUS:-}" ] && daemon_pin="taskset -c $DAEMON_CPUS"
[ -n "${DRIVER_CPUS:-}" ] && driver_pin="taskset -c $DRIVER_CPUS"
# taskset execs the daemon, so $! is the daemon itself.
$daemon_pin "$build/src/main/brontal" > /dev/null 2>&1 &
daemon=$!
rc=0
run=1
while [ "$run" -le "${RUNS:-1}" ]; do
    if [ -n "${BEFORE_LIB:-}" ]; then
        echo "== run $run, before ($BEFORE_LIB); load $(cut -d' ' -f1-3 /proc/loadavg)"
        LD_LIBRARY_PATH="$BEFORE_LIB" $driver_pin "$build/bench/sdk/sdk_load" "$@" || rc=$?
        echo "== run $run, after; load $(cut -d' ' -f1-3 /proc/loadavg)"
    fi
    $driver_pin "$build/bench/sdk/sdk_load" "$@" || rc=$?
    run=$((run + 1))
done
kill "$daemon"
wait "$daemon"
exit $rc
