#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and `make play` need, when missing.
set -eu
pkgs="cmake g++ make pkg-config libgtest-dev libgmock-dev libvterm-dev libtelnet-dev clang libclang-rt-dev strace exfat-fuse exfatprogs"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq $missing
