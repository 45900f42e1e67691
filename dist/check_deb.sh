#!/usr/bin/env bash
# Checks a built .deb without installing it: every file of dist/installed-files.txt is
# in it, its dependencies were found, and its programs run from an unpacked root.
# Usage: dist/check_deb.sh PACKAGE.deb SAMPLE.av
set -uo pipefail
deb=$1 sample=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/pelmar-deb.XXXXXX")
trap 'rm -rf "$root"' EXIT
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

listing=$(dpkg-deb -c "$deb") || { echo "FAIL: dpkg-deb -c $deb" >&2; exit 1; }
while read -r f; do
  case $f in ''|'#'*) continue ;; esac
  grep -q " \./usr/$f\$" <<<"$listing" || bad "the package lacks /usr/$f"
done <"$here/installed-files.txt"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libsdl2 libgtk-3 libjpeg62-turbo libopencore-amrnb; do
  grep -q "$lib" <<<"$depends" || bad "Depends lacks $lib: $depends"
done
dpkg-deb -e "$deb" "$root/DEBIAN"
grep -q /usr/share/mime/packages "$root/DEBIAN/triggers" || bad "no trigger for the MIME database"
grep -q /usr/share/applications "$root/DEBIAN/triggers" || bad "no trigger for the desktop database"

dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x" >&2; exit 1; }
"$root/usr/bin/pelmar-tool" --version | grep -qx "Pelmar [0-9][0-9.]*\( (git .*)\)\?" || bad "pelmar-tool --version"
"$root/usr/bin/pelmar-tool" probe "$sample" >"$root/probe.txt" || bad "pelmar-tool probe $sample"
grep -qi duration "$root/probe.txt" || bad "probe printed no duration"
LANGUAGE=zh_CN "$root/usr/bin/pelmar" --help | grep -q "用法" || bad "the unpacked pelmar finds no Chinese catalogue"
[ $fail = 0 ] && echo "package $deb: ok ($(wc -l <<<"$listing") entries)"
exit $fail
