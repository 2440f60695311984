#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_imports.sh OBJDUMP EXE: fails when EXE imports a DLL that does not ship
# with Windows (a C++ runtime, winpthread, libsodium, ...), i.e. when a
# static link was lost.
set -euo pipefail
objdump=$1
exe=$2
allowed='^(kernel32|user32|gdi32|shell32|shlwapi|ole32|oleaut32|advapi32|bcrypt|crypt32|winhttp|ws2_32|version|msvcrt|ntdll|api-ms-win-[a-z0-9-]+)\.dll$'
dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
[ -n "$dlls" ] || { echo "no imports found in $exe" >&2; exit 1; }
echo "imports of $(basename "$exe"):" $dlls
bad=$(grep -Ev "$allowed" <<<"$dlls" || true)
if [ -n "$bad" ]; then
  echo "not a Windows system DLL:" $bad >&2
  exit 1
fi
