#!/bin/sh
# Runs sdk_load against a line-laser daemon inside the namespace runner:
#   tests/system/nsrun --timeout 900 -- bench/sdk/run.sh [build dir] [sdk_load options...]
# DAEMON_CPUS and DRIVER_CPUS (taskset lists, e.g. 0-3 and 4-7) pin the
# daemon and the driver to cores of their own, so that neither takes the
# other's cores and the raw client and the library meet the same ones.
build="${1:-build}"; [ $# -gt 0 ] && shift
daemon_pin=""; driver_pin=""
[ -n "${DAEMON_CPUS:-}" ] && daemon_pin="taskset -c $DAEMON_CPUS"
[ -n "${DRIVER_CPUS:-}" ] && driver_pin="taskset -c $DRIVER_CPUS"
# taskset execs the daemon, so $! is the daemon itself.
$daemon_pin "$build/src/main/brontal" > /dev/null 2>&1 &
daemon=$!
$driver_pin "$build/bench/sdk/sdk_load" "$@"
rc=$?
kill "$daemon"
wait "$daemon"
exit $rc
