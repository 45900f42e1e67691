#!/usr/bin/env bash
# What a desktop installation of Pelmar needs, checked with the desktop's own tools.
# Usage: dist_check.sh CHECK SOURCE_DIR BUILD_DIR
#   desktop   the desktop entry is clean under desktop-file-validate
#   metainfo  the AppStream metadata is clean under appstreamcli validate --no-net
#   man       both manual pages render under man -l without a warning
#   install   cmake --install into a temporary prefix: every file in place, the file
#             type found by name and by content, the installed programs run there
#   package   the .deb: its file list, its dependencies, its unpacked pelmar-tool runs
set -uo pipefail
check=$1 src=$2 build=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pelmar-dist-$check.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }
need() { command -v "$1" >/dev/null || { echo "FAIL: $1 is not installed (tools/setup.sh --tests)" >&2; exit 1; }; }
app=org.pelmar.Pelmar
sample=$src/samples/demo.av

mapfile -t installed_files < <(grep -v -e '^#' -e '^$' "$src/dist/installed-files.txt")

# The installed programs under ROOT/PREFIX answer and find their own catalogue.
check_programs() {
  local bin=$1/bin
  "$bin/pelmar-tool" --version | grep -qx "Pelmar [0-9][0-9.]*\( (git .*)\)\?" || bad "$bin/pelmar-tool --version"
  "$bin/pelmar" --version | grep -qx "Pelmar [0-9][0-9.]*\( (git .*)\)\?" || bad "$bin/pelmar --version"
  "$bin/pelmar-tool" probe "$sample" >"$tmp/probe.txt" || bad "$bin/pelmar-tool probe $sample"
  grep -qi duration "$tmp/probe.txt" || bad "probe printed no duration"
  LANGUAGE=zh_CN "$bin/pelmar" --help | grep -q "用法" || bad "the installed pelmar finds no Chinese catalogue"
  LANGUAGE=C "$bin/pelmar" --help | grep -q "^usage: pelmar" || bad "pelmar --help is not English under C"
}

case $check in
desktop)
  need desktop-file-validate
  out=$(desktop-file-validate "$src/dist/$app.desktop" 2>&1) || bad "desktop-file-validate failed"
  [ -z "$out" ] || bad "desktop-file-validate: $out"
  ;;
metainfo)
  need appstreamcli
  out=$(appstreamcli validate --no-net "$build/dist/$app.metainfo.xml" 2>&1) || bad "appstreamcli: $out"
  echo "$out" | grep -E '^[EWI]: ' && bad "appstreamcli reported issues"
  # Desktop entry and metainfo agree on the id, the icon and the file type.
  grep -q "<launchable type=\"desktop-id\">$app.desktop</launchable>" "$build/dist/$app.metainfo.xml" || bad "launchable"
  grep -qx "Icon=$app" "$src/dist/$app.desktop" || bad "Icon"
  ;;
man)
  need man
  for page in pelmar.1 pelmar-tool.1; do
    out=$(MANWIDTH=80 MAN_KEEP_STDERR=1 man --warnings -l "$build/dist/man/$page" 2>&1 >"$tmp/$page.txt") ||
      bad "man -l $page failed"
    [ -z "$out" ] && [ -s "$tmp/$page.txt" ] || bad "man -l $page: ${out:-empty page}"
  done
  # Every subcommand that pelmar-tool knows has its section, every option its own entry.
  for cmd in $("$build/bin/pelmar-tool" --help | awk '/^commands:/{on=1; next} on && /^  [a-z]/{print $1}'); do
    grep -q "^$cmd " <(sed -n 's/^ \{3,7\}//p' "$tmp/pelmar-tool.1.txt") || bad "pelmar-tool.1 lacks the command $cmd"
    for opt in $("$build/bin/pelmar-tool" "$cmd" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u); do
      [ "$opt" = --help ] && continue
      grep -qE -- "^ {7}$opt( |$)" "$tmp/pelmar-tool.1.txt" || bad "pelmar-tool.1 has no entry for $cmd $opt"
    done
  done
  ;;
install)
  need update-mime-database; need xdg-mime; need mimetype
  prefix=$tmp/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null || { bad "cmake --install"; exit 1; }
  for f in "${installed_files[@]}"; do [ -f "$prefix/$f" ] || bad "not installed: $f"; done
  # Nothing installed points back into the build tree.
  grep -rlF "$build" "$prefix" && bad "installed files name the build tree"
  check_programs "$prefix"
  # The file type, by name and by content (a copy without the extension).
  update-mime-database "$prefix/share/mime" || bad "update-mime-database"
  cp "$sample" "$tmp/CH01"
  cp "$sample" "$tmp/UPPER.AV"
  printf 'not a recording at all\n' >"$tmp/notes.txt"
  export XDG_DATA_DIRS=$prefix/share XDG_DATA_HOME=$tmp/nodata
  for f in "$sample" "$tmp/CH01" "$tmp/UPPER.AV"; do
    type=$(xdg-mime query filetype "$f")
    [ "$type" = video/x-av-recording ] || bad "xdg-mime names $f '$type'"
  done
  type=$(xdg-mime query filetype "$tmp/notes.txt")
  [ "$type" != video/x-av-recording ] || bad "a text file is taken for a recording"
  # A frame header with a kind recordings never use is not enough.
  printf '\xff\xff\xff\x88\x00\x07' | cat - "$tmp/notes.txt" >"$tmp/fake"
  [ "$(xdg-mime query filetype "$tmp/fake")" != video/x-av-recording ] || bad "kind 7 taken for a recording"
  grep -qx 'MimeType=video/x-av-recording;' "$prefix/share/applications/$app.desktop" || bad "desktop MimeType"
  ;;
package)
  need cpack; need dpkg-deb
  (cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1) ||
    { cat "$tmp/cpack.log" >&2; bad "cpack"; exit 1; }
  deb=$(ls "$tmp"/out/*.deb 2>/dev/null | head -1)
  [ -n "$deb" ] || { bad "no .deb"; exit 1; }
  "$src/dist/check_deb.sh" "$deb" "$sample" || fail=1
  ;;
*) echo "unknown check $check" >&2; exit 2 ;;
esac
[ $fail = 0 ] && echo "$check: ok"
exit $fail
