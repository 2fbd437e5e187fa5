#!/usr/bin/env bash
# Installs what is missing, builds the module and runs the main example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
.venv/bin/python examples/main.py "$@"
