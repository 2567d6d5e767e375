#!/bin/sh
# Installs the Debian packages the build needs. Idempotent: apt-get runs only
# when a package is missing.
set -eu

PKGS="build-essential cmake pkg-config git
libgtest-dev libgmock-dev libbenchmark-dev
libsqlite3-dev sqlite3
libprotobuf-dev protobuf-compiler
libevent-dev
libzmq3-dev
libssl-dev openssl
qt6-base-dev fonts-wqy-microhei fontconfig
libcurl4-openssl-dev
fuse3 libfuse3-dev
fusefat dosfstools"

missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

echo "installing:$missing"
SUDO=""
if [ "$(id -u)" != "0" ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
