#!/usr/bin/env bash
# Installs every Debian package that building and testing need. Quick when all are present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libsimdjson-dev libssl-dev libicu-dev libpcre2-dev
  libmupdf-dev libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev libjpeg-dev
  libfreetype-dev libharfbuzz-dev
  libzip-dev libxml2-dev
  libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  poppler-utils qpdf python3 strace
  clang libclang-rt-14-dev clang-format
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm run the MCP client of the end-to-end tests; its SDK is installed by the build.
# Looked for as commands, not packages: a Node.js from another source (NodeSource's bundles npm
# and conflicts with Debian's npm) serves as well, if it is 18 or newer.
node_major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
if ! command -v npm >/dev/null 2>&1 || ((node_major < 18)); then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests of the review desk drive chromium with playwright-core, exactly as the lock
# file names it.
(cd "$(dirname "$0")/../tests/ui" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error)
