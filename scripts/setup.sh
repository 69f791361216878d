#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and `make play` need, when missing.
set -eu
pkgs="cmake g++ make pkg-config libgtest-dev libgmock-dev libvterm-dev libtelnet-dev clang libclang-rt-dev strace exfat-fuse exfatprogs e2fsprogs libfuse3-dev fuse3 dpkg-dev lintian"
# The network-share tests run a Samba, an SSH and a GlusterFS server of their own on loopback
# and mount them through FUSE clients.
pkgs="$pkgs samba smbnetfs openssh-server sshfs glusterfs-server glusterfs-client"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    # Neither root nor sudo: say what is missing and how to get it, and stop.
    echo "These Debian packages are missing:$missing" >&2
    echo "Install them as root, then run make again:" >&2
    echo "  apt-get update && apt-get install -y$missing" >&2
    exit 1
  fi
  sudo="sudo"
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
# The servers are installed for the tests only, which start their own: the packages must not
# start the system's smbd, nmbd, sshd or glusterd (listening on every address). Where no
# policy says otherwise, one that refuses every service start holds while the packages are
# installed.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq $missing
