#!/usr/bin/env bash
# Installs what is missing, builds the two extension modules (not the tests) and runs the main example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh tryx_modules
.venv/bin/python examples/main.py "$@"
