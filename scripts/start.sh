#!/usr/bin/env bash
# Builds Kestrin and starts it. Arguments go to the program, for example:
#   scripts/start.sh run --auto        unattended work on the ticked plans
#   scripts/start.sh db upgrade        bring the database up to date
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kestrin-cli >/dev/null
exec "$root/build/kestrin-cli" "$@"
