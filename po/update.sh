#!/usr/bin/env bash
# Collects the texts marked with tr() and TR_NOOP() into po/pelmar.pot and merges them
# into every po/<lang>.po. Run after changing a marked text; commit the results.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' | xargs grep -l -E '\btr\(|TR_NOOP\(' | grep -v '^tests/' | sort)
xgettext --from-code=UTF-8 --language=C++ --keyword=tr --keyword=TR_NOOP --add-comments=TRANSLATORS: \
         --package-name=pelmar --msgid-bugs-address=pelmar@localhost --no-location --sort-output \
         --output=po/pelmar.pot "${sources[@]}"
shopt -s nullglob
for po in po/*.po; do
  msgmerge --quiet --update --backup=none --no-location --sort-output "$po" po/pelmar.pot
done
