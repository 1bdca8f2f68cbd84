#!/usr/bin/env bash
# Installs what is missing, builds, and opens PelkoVM's library window against a local
# restore-image feed; on a machine without a display it says so and lists the VMs instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "No display to open the library window on: listing the VMs with quenby instead."
    exec build/bin/quenby list
fi

# The local feed server (pelkovm-feed) stands in for the project's web server: it serves one
# restore image of the simulated machine, and the application is pointed at it for this run only.
feed_folder="${XDG_CACHE_HOME:-$HOME/.cache}/pelkovm-feed"
mkdir -p "$feed_folder"
feed_log="$feed_folder/server.log"
build/bin/pelkovm-feed "$feed_folder" --image Sequoia.ipsw:15.1.0:24B83:64M >"$feed_log" 2>&1 &
feed_pid=$!
trap 'kill $feed_pid 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
    grep -q "serving" "$feed_log" 2>/dev/null && break
    sleep 0.1
done
PELKOVM_FEED_URL="$(sed -n 's/.* at \(http[^ ]*\)$/\1/p' "$feed_log" | head -n 1)ipsw.xml"
export PELKOVM_FEED_URL
echo "Restore-image feed: $PELKOVM_FEED_URL (log: $feed_log)"

# The application and its helpers meet on the session bus; a bare X session may have none.
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" && ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]]; then
    dbus-run-session -- build/bin/PelkoVM "$@"
else
    build/bin/PelkoVM "$@"
fi
