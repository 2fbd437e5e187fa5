#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests through CTest, then the Python tests through pytest.
set -euo pipefail
source "$(dirname "$0")/paths.sh"
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh

ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$(nproc)" --timeout 600
.venv/bin/python -m pytest tests/python -q -p no:cacheprovider "$@"
