#!/usr/bin/env bash
# install-and-build.sh BUILD_DIR PROGRAM_DIR
# Installs the build into a fresh prefix, configures and builds the program in
# PROGRAM_DIR against the installed package (find_package(RaduVO)), runs it
# with no plug-in directory given (the installed default must be found), and
# checks the pkg-config file too.
set -euo pipefail
build="$1"
program="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unset RADUVO_PLUGIN_DIR

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$program" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/first-simulation" | tee "$work/out.txt"
grep -q "^Platform VUD on " "$work/out.txt"
grep -q "^Plug-ins from $work/prefix/.*/raduvo/plugins\$" "$work/out.txt"   # the installed ones, not the build's
[ "$(grep -cE '^ +[0-9]+ ' "$work/out.txt")" -eq 11 ]

# pkg-config: the same program from the command line.
pcdir="$(dirname "$(find "$work/prefix" -name raduvo.pc | head -n 1)")"
flags="$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs raduvo)"
# shellcheck disable=SC2086
c++ -O1 -o "$work/first-pc" "$program/FirstSimulation.cpp" $flags
"$work/first-pc" >/dev/null
echo "installed package: find_package and pkg-config builds run on VUD"
