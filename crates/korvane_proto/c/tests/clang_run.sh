#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the C test program with another compiler (C99, every warning an
# error) against the built library and runs it.
#   clang_run.sh CC SOURCE INCLUDE_DIR LIBRARY SEED_HEX
set -eu
cc=$1 src=$2 inc=$3 lib=$4 seed=$5
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror -I "$inc" -o "$out/kvp_c_test" "$src" "$lib" -Wl,-rpath,"$(dirname "$lib")"
"$out/kvp_c_test" "$seed" "$out"
