#!/usr/bin/env bash
# Builds the Debian package from a build tree into a temporary directory and checks that it
# holds the programs, their manual pages and the documents Debian expects.
# Usage: packaging/check-package.sh BUILD-DIR
set -eu
build=$(cd "$1" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log"
  exit 1
}
deb=$(ls "$out"/kvarn_*.deb)
listing=$(dpkg-deb -c "$deb")
status=0
for path in ./usr/bin/kvarn ./usr/bin/duskhost ./usr/share/man/man6/kvarn.6.gz \
  ./usr/share/man/man6/duskhost.6.gz ./usr/share/doc/kvarn/copyright \
  ./usr/share/doc/kvarn/changelog.gz ./usr/share/doc/kvarn/examples/KVARN.INI; do
  if ! grep -q " $path\$" <<<"$listing"; then
    echo "missing from $(basename "$deb"): $path"
    status=1
  fi
done
# A manual page must be a real gzip stream of a page.
dpkg-deb -x "$deb" "$out/root"
for page in kvarn duskhost; do
  zcat "$out/root/usr/share/man/man6/$page.6.gz" | head -1 | grep -q '^\.TH' || {
    echo "$page.6.gz is not a gzipped manual page"
    status=1
  }
done
[ "$(dpkg-deb -f "$deb" Package)" = kvarn ] || { echo "the package is not named kvarn"; status=1; }
[ $status -eq 0 ] && echo "$(basename "$deb"): programs, manual pages, copyright and changelog present"
exit $status
