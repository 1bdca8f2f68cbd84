#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main program against a local restore-image feed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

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

build/bin/quenby list
