#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every source file of the project states its licence in its first line (the
# second after a shebang): `// SPDX-License-Identifier: Apache-2.0` in C++
# and the resource and generator sources, `/* SPDX-License-Identifier:
# Apache-2.0 */` in C (whose files use block comments throughout),
# `# SPDX-License-Identifier: Apache-2.0` in CMake, shell and Python. Data is not source: test vectors,
# fuzz corpora and dictionaries, fixtures.
#
#   scripts/check-spdx.sh          list the files without the line; status 1 if any
#   scripts/check-spdx.sh --fix    insert the line where it is missing
#   scripts/check-spdx.sh [--fix] FILE...   only these files
#
# The files are git's (tracked and new, not ignored), or every file under the
# checkout but build/ when it is no git checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
if [ "${1:-}" = "--fix" ]; then
  fix=1
  shift
fi
id="SPDX-License-Identifier: Apache-2.0"

# line_of FILE: the licence line in FILE's language, or nothing when the
# file is not a source file of the project.
line_of() {
  local f=$1 first
  case "$f" in
    testing/vectors/* | fuzz/corpus/* | fuzz/dict/* | testing/fixtures/* | */corpus/* | build/* | third_party/*) return ;;
    *.c | *.h) echo "/* $id */" ;;
    *.cc | *.cpp | *.hpp | *.inc | *.rc | *.rs | *.h.in | *.hpp.in | *.cpp.in) echo "// $id" ;;
    CMakeLists.txt | */CMakeLists.txt | *.cmake | *.cmake.in | *.sh | *.py) echo "# $id" ;;
    *)
      # Scripts without an extension: by their shebang.
      IFS= read -r first <"$f" 2>/dev/null || true
      case "$first" in
        '#!'*sh* | '#!'*python*) echo "# $id" ;;
      esac
      ;;
  esac
}

# has_line FILE LINE: LINE first, or second after a shebang.
has_line() {
  local f=$1 line=$2 l1="" l2=""
  { IFS= read -r l1 || true; IFS= read -r l2 || true; } <"$f"
  [ "$l1" = "$line" ] && return 0
  [[ $l1 == '#!'* && $l2 == "$line" ]]
}

if [ $# -gt 0 ]; then
  files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard | sort -u)
else
  mapfile -t files < <(find . -path ./build -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||' | sort)
fi

missing=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue  # deleted but still in the index
  line=$(line_of "$f")
  [ -n "$line" ] || continue
  has_line "$f" "$line" && continue
  if [ "$fix" -eq 1 ]; then
    IFS= read -r first <"$f" || true
    if [ ! -s "$f" ]; then
      printf '%s\n' "$line" >"$f"
    elif [[ $first == '#!'* ]]; then
      sed -i "1a $line" "$f"
    else
      sed -i "1i $line" "$f"
    fi
    echo "check-spdx: added to $f"
  else
    missing+=("$f")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  printf 'check-spdx: no licence line at the top of %s\n' "${missing[@]}" >&2
  echo "check-spdx: ${#missing[@]} file(s) without the licence line; scripts/check-spdx.sh --fix adds it" >&2
  exit 1
fi
[ "$fix" -eq 1 ] || echo "check-spdx: every source file carries the licence line"
