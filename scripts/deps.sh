#!/bin/sh
# Installs the Debian packages the build and the tests need; does nothing when all are present.
set -e
PKGS="build-essential cmake ninja-build pkg-config git libasio-dev libwebsocketpp-dev nlohmann-json3-dev libcpp-httplib-dev \
libsqlitecpp-dev libsqlite3-dev sqlite3 libmodbus-dev zlib1g-dev libspdlog-dev libfmt-dev \
libturbojpeg0-dev libopencv-dev libssl-dev lld googletest libgtest-dev libgmock-dev libbenchmark-dev \
python3 python3-pymodbus python3-serial-asyncio python3-websocket mbpoll curl ffmpeg chromium \
util-linux iproute2 tar tshark"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
