#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Regenerates installer.ico (16, 32 and 48 pixel images) with ImageMagick.
# The icon is committed, so builds do not need ImageMagick.
set -euo pipefail
cd "$(dirname "$0")"
convert -size 48x48 xc:none \
  -fill '#1d4e89' -draw 'roundrectangle 2,2 45,45 9,9' \
  -fill '#f2a541' -draw 'polygon 14,10 22,10 22,21 32,10 41,10 29,24 41,38 32,38 22,27 22,38 14,38' \
  -define icon:auto-resize=48,32,16 installer.ico
