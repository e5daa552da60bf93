#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when missing.
set -eu
pkgs="cmake g++ make pkg-config libssl-dev libbsd-dev libcrypt-dev zlib1g-dev libgtest-dev python3 curl openssl lftp"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi
