#!/usr/bin/env bash
# Builds the core, the C++ tests and both extension modules, and points the venv at the built modules.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"

cache="${TRYX_CACHE:-$HOME/.cache/tryx}"
# One build folder per clone location, outside the clone, so rebuilds are incremental.
build="${TRYX_BUILD_DIR:-$cache/build-$(printf '%s' "$root" | sha1sum | cut -c1-12)}"
export TRYX_CARGO_TARGET_DIR="${TRYX_CARGO_TARGET_DIR:-$cache/cargo-target}"
export CCACHE_DIR="${CCACHE_DIR:-$cache/ccache}"
mkdir -p "$build"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DPython3_EXECUTABLE="$root/.venv/bin/python" \
    -DTRYX_CARGO_TARGET_DIR="$TRYX_CARGO_TARGET_DIR" >/dev/null
fi
cmake --build "$build" -- -j"$(nproc)"

# Development install: the venv finds the freshly built modules through a .pth file.
site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
echo "$build/python" > "$site/tryx_dev.pth"
echo "$build" > .venv/.tryx-build-dir
