#!/usr/bin/env bash
# Builds Kestrin and starts it.
#   scripts/start.sh                    opens the window (kestrin); with no
#                                       display, says so and shows how to use
#                                       the headless program instead
#   scripts/start.sh --window ARGS...   the window, with its arguments
#                                       (--data-dir DIR, /auto)
#   scripts/start.sh ARGS...            the headless program kestrin-cli, e.g.
#     scripts/start.sh run --auto       unattended work on the ticked plans
#     scripts/start.sh db upgrade       bring the database up to date
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

want_window=0
if [[ $# -eq 0 ]]; then
  want_window=1
elif [[ "$1" == "--window" ]]; then
  want_window=1
  shift
fi

if [[ $want_window -eq 1 ]]; then
  if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
    cmake --build build -j "$(nproc)" --target kestrin >/dev/null
    exec "$root/build/kestrin" "$@"
  fi
  cmake --build build -j "$(nproc)" --target kestrin-cli >/dev/null
  cat >&2 <<'MSG'
No display is available (neither DISPLAY nor WAYLAND_DISPLAY is set), so the
Kestrin window cannot open here. Either start it from a desktop session, run
it in a virtual display with
    xvfb-run -a build/kestrin
or use the headless program, which runs the same plans without a window:
    bash scripts/start.sh demo        # a whole plan on this machine
    bash scripts/start.sh --help
    bash scripts/start.sh run --auto
MSG
  exec "$root/build/kestrin-cli" --help
fi

cmake --build build -j "$(nproc)" --target kestrin-cli >/dev/null
exec "$root/build/kestrin-cli" "$@"
