# Sourced by the build and test scripts: where builds and caches live (outside the clone).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache="${TRYX_CACHE:-$HOME/.cache/tryx}"
# One build folder per clone location unless TRYX_BUILD_DIR names another, so rebuilds are incremental.
build="${TRYX_BUILD_DIR:-$cache/build-$(printf '%s' "$root" | sha1sum | cut -c1-12)}"
export TRYX_CARGO_TARGET_DIR="${TRYX_CARGO_TARGET_DIR:-$cache/cargo-target}"
export CCACHE_DIR="${CCACHE_DIR:-$cache/ccache}"
[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
# The tests import the modules of this build, whatever the venv's development install points at.
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
# Test runs keep every bus session's scouting on the loopback links they name: no multicast leaves the machine.
export TRYX_ZENOH_NO_MULTICAST="${TRYX_ZENOH_NO_MULTICAST:-1}"
