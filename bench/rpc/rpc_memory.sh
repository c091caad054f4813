#!/bin/bash
# Starts the daemon of BUILD_DIR in a private namespace (its own ports and
# work space) and runs rpc_memory against it; the remaining arguments go to
# rpc_memory. With --handeye the work space holds a hand-eye calibration,
# so that the transform answers real numbers instead of zeros.
#   bench/rpc/rpc_memory.sh BUILD_DIR [--handeye] [rpc_memory options]
set -eu
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "$1" && pwd)"; shift
handeye=0
if [ "${1:-}" = "--handeye" ]; then handeye=1; shift; fi
exec "$here/../../tests/system/nsrun" --timeout 900 -- bash -c '
    build="$1"; handeye="$2"; shift 2
    if [ "$handeye" = 1 ]; then
        mkdir -p "$BRONTAL_WS/config"
        echo "{\"HandEye\": [0.36,0.48,-0.8,0, -0.8,0.6,0,0, 0.48,0.64,0.6,0, 12.5,-40.25,310.75,1]}" \
            > "$BRONTAL_WS/config/handeye.json"
    fi
    "$build/src/main/brontal" > "$BRONTAL_TEST_DIR/daemon.log" 2>&1 &
    pid=$!
    for _ in $(seq 1200); do
        (exec 3<>/dev/tcp/127.0.0.1/30200) 2>/dev/null && break
        sleep 0.1
    done
    "$build/bench/rpc/rpc_memory" --pid "$pid" "$@"
    rc=$?
    kill -INT "$pid"; wait "$pid" || true
    exit $rc
' bash "$build" "$handeye" "$@"
