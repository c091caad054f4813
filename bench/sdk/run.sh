#!/bin/sh
# Runs sdk_load against a line-laser daemon inside the namespace runner:
#   tests/system/nsrun --timeout 900 -- bench/sdk/run.sh [build dir] [sdk_load options...]
build="${1:-build}"; [ $# -gt 0 ] && shift
"$build/src/main/brontal" > /dev/null 2>&1 &
daemon=$!
"$build/bench/sdk/sdk_load" "$@"
rc=$?
kill "$daemon"
wait "$daemon"
exit $rc
