#!/usr/bin/env bash
# Installs, by Debian package name, everything Kestrin needs to build, test,
# fuzz and benchmark. Idempotent: when every package is present it returns
# after one dpkg query.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build ccache pkg-config
  # core libraries
  libsqlite3-dev libpcre2-dev libcurl4-openssl-dev zlib1g-dev libopencc-dev
  # JSON answers of web APIs (WordPress, translation): nlohmann-json's SAX
  # interface keeps only the fields we read
  nlohmann-json3-dev
  # picture codecs for the watermark: libjpeg-turbo (coefficient access),
  # libpng (and libdeflate for PNGs in one piece), giflib; BMP is read and
  # written by our own code
  libjpeg62-turbo-dev libpng-dev libdeflate-dev libgif-dev
  # the database server backend (libpq) and a real server for its tests
  postgresql libpq-dev
  # tests, fuzzing and benchmarks
  libgtest-dev libgmock-dev libcpp-httplib-dev clang libclang-rt-14-dev python3
  # a self-signed certificate for the HTTPS tests
  openssl
  # real peers for network tests
  python3-pyftpdlib microsocks tinyproxy
  # benchmark peers: Python requests and wrk beside the HTTP client
  python3-requests wrk
  # benchmark peer: the plain SKIP LOCKED claim loop in Python beside our claims
  python3-psycopg2
  # benchmark peer: Pillow beside the watermark
  python3-pil
  # the window (kestrin) and a font with Chinese glyphs for its texts; xvfb and
  # xauth run it without a display (xvfb-run)
  qt6-base-dev fonts-wqy-microhei xvfb xauth
  # the 统计 page's charts
  qt6-charts-dev
  # Qt's own texts (standard buttons, text menus) in Chinese
  qt6-translations-l10n
  # the embedded browser that logs in to a site and takes its cookies
  qt6-webengine-dev
  # the page renderer: the distribution's security-maintained browser (its
  # headless shell, built from the same sources), driven over the DevTools
  # protocol, and the JSON library it is spoken with
  chromium chromium-headless-shell nlohmann-json3-dev
  # trying the window as a user meets it: a window manager, a notification
  # area, input and screenshots under Xvfb
  openbox trayer xdotool x11-apps netpbm
  # a real WordPress for the publishing tests: MariaDB, PHP's own web server
  wordpress mariadb-server php-cli php-mysql php-gd
  # the console in the browser (kestrin-cli serve): cpp-httplib (above) with
  # OpenSSL, libsodium for the password's Argon2id hash, Chart.js embedded at
  # build time; its tests drive headless Chromium and let Prometheus scrape it
  libssl-dev libsodium-dev libjs-chart.js chromium prometheus
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
