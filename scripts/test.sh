#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test offscreen on a private session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check-layers.sh
bash scripts/build.sh
export QT_QPA_PLATFORM=offscreen
exec dbus-run-session -- ctest --test-dir build --output-on-failure --timeout 300 -j "$(nproc)"
