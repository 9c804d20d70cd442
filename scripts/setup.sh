#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; quick when all are present.
#
#   scripts/setup.sh            # everything: build, tests, benchmarks, fuzzing, browser tests
#   scripts/setup.sh --build    # only what building the programs needs (scripts/install.sh)
#   scripts/setup.sh --package  # that and the tools of the Debian package (scripts/package.sh)
#
# One line per step; the package manager's and npm's output goes to a log named on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/steps.sh

scope=${1:-all}
case $scope in
  all | --build | --package) ;;
  *)
    echo "Usage : scripts/setup.sh [--build|--package]" >&2
    exit 2
    ;;
esac

packages=(
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libsimdjson-dev libssl-dev libicu-dev libpcre2-dev
  libmupdf-dev libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev libjpeg-dev
  libfreetype-dev libharfbuzz-dev
  libzip-dev libxml2-dev
  libcpp-httplib-dev libtomlplusplus-dev
)
case $scope in
  --package) packages+=(dpkg-dev file) ;;
  all)
    packages+=(
      libgtest-dev libgmock-dev libbenchmark-dev
      poppler-utils qpdf python3 strace
      clang libclang-rt-14-dev clang-format
      chromium
      dpkg-dev file
    )
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm run the MCP client of the end-to-end tests; its SDK is installed by the build.
# Looked for as commands, not packages: a Node.js from another source (NodeSource's bundles npm
# and conflicts with Debian's npm) serves as well, if it is 18 or newer.
if [ "$scope" = all ]; then
  node_major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
  if ! command -v npm >/dev/null 2>&1 || ((node_major < 18)); then
    missing+=(nodejs npm)
  fi
fi

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
    # Asked here, in plain sight, rather than behind a quiet step.
    sudo -v
  fi
  step "Mise à jour de la liste des paquets" "${sudo_cmd[@]}" apt-get update
  step "Installation de ${#missing[@]} paquet(s) : ${missing[*]}" \
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "Paquets Debian : tous présents" >&2
fi

# The browser tests of the review desk drive chromium with playwright-core, exactly as the lock
# file names it.
if [ "$scope" = all ]; then
  step "Modules des tests du navigateur (npm ci)" \
    bash -c 'cd tests/ui && npm ci --no-audit --no-fund --prefer-offline'
fi
