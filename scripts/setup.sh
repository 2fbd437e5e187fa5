#!/usr/bin/env bash
# Installs what this machine lacks: Debian packages, the Python venv with pinned packages, npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(cmake ninja-build g++ pkg-config ccache libasio-dev nlohmann-json3-dev libyaml-dev
  libtomlplusplus-dev libspdlog-dev libfmt-dev libcurl4-openssl-dev libgtest-dev googletest libbenchmark-dev)
missing=()
for package in "${apt_packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if ! command -v cargo >/dev/null 2>&1 && [ -x "$HOME/.cargo/bin/cargo" ]; then
  export PATH="$HOME/.cargo/bin:$PATH"
fi
command -v cargo >/dev/null 2>&1 || { echo "setup: cargo is required (rustup)" >&2; exit 1; }

# python3.13 where it exists (pyenv keeps it outside PATH's shims), else python3.
find_python() {
  if command -v python3.13 >/dev/null 2>&1 && python3.13 -c 'pass' >/dev/null 2>&1; then
    command -v python3.13; return
  fi
  local root="${PYENV_ROOT:-$HOME/.pyenv}"
  for candidate in "$root"/versions/3.13*/bin/python3.13; do
    [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
  command -v python3
}
python=$(find_python)
want=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
if [ ! -x .venv/bin/python ] || [ "$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')" != "$want" ]; then
  echo "setup: creating .venv with $python"
  rm -rf .venv
  "$python" -m venv .venv
fi
stamp=.venv/.requirements-stamp
if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi
# A second eclipse-zenoh, of a later release, kept apart from the venv's: the tests put it first on the module
# path of the one peer process that needs it.
peer_stamp=.venv/peer-zenoh/.requirements-stamp
if [ ! -f "$peer_stamp" ] || ! cmp -s requirements-peer.txt "$peer_stamp"; then
  rm -rf .venv/peer-zenoh
  .venv/bin/python -m pip install -q --disable-pip-version-check --target .venv/peer-zenoh -r requirements-peer.txt
  cp requirements-peer.txt "$peer_stamp"
fi

# The npm packages of the test fixtures (MCP servers); installed again whenever the lockfile changes.
if [ -f tests/python/fixtures/package.json ] && command -v npm >/dev/null 2>&1; then
  (cd tests/python/fixtures && {
    cmp -s package-lock.json node_modules/.lock-stamp 2>/dev/null ||
      { npm ci --no-audit --no-fund --silent && cp package-lock.json node_modules/.lock-stamp; }
  })
fi
