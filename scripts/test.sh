#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests through CTest, then the Python tests through pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build=$(cat .venv/.tryx-build-dir)

ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$(nproc)" --timeout 600
.venv/bin/python -m pytest tests/python -q -p no:cacheprovider "$@"
