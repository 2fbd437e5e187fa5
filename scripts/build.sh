#!/usr/bin/env bash
# Builds the core, the C++ tests and both extension modules, and points the venv at the built modules.
# Target names given as arguments build only those (run-example.sh asks for tryx_modules: the two modules).
set -euo pipefail
source "$(dirname "$0")/paths.sh"
cd "$root"
mkdir -p "$build"

# Configure afresh when the folder is new or was configured with another cargo target folder (two clones
# sharing one would link each other's Zenoh layer).
if [ ! -f "$build/build.ninja" ] ||
  ! grep -qxF "TRYX_CARGO_TARGET_DIR:PATH=$TRYX_CARGO_TARGET_DIR" "$build/CMakeCache.txt"; then
  cmake -S . -B "$build" -G Ninja -DPython3_EXECUTABLE="$root/.venv/bin/python" \
    -DTRYX_CARGO_TARGET_DIR="$TRYX_CARGO_TARGET_DIR" >/dev/null
fi
targets=()
(($#)) && targets=(--target "$@")
cmake --build "$build" "${targets[@]}" -- -j"$(nproc)"

# Development install: the venv finds the default build's modules through a .pth file.
if [ -z "${TRYX_BUILD_DIR:-}" ]; then
  site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
  echo "$build/python" > "$site/tryx_dev.pth"
fi
