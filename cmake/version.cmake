# SPDX-License-Identifier: Apache-2.0
# The one version of the project: the installer's version resource (four
# numbers, the last one the build number), the tools' --version, the
# korvane_proto package and its version file, the .deb and the ZIP.
set(KORVANE_VERSION 1.0.0.18)
