#!/usr/bin/env bash
# Builds the Debian package of Vardelin (Release, tests off) with CPack: the programs in /usr/bin,
# the example in /usr/share/vardelin/examples, the documentation in /usr/share/doc/vardelin. Its
# dependencies are those of the libraries that the programs load (dpkg-shlibdeps).
#
#   scripts/package.sh
#   sudo apt install ./build-release/deb/vardelin_*.deb     # and: sudo apt remove vardelin
#
# JOBS sets the number of build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/steps.sh

scripts/setup.sh --package
step "Configuration (Release) dans build-release" \
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSANITIZE=OFF \
  -DVARDELIN_TESTS=OFF
step "Compilation" cmake --build build-release ${JOBS:+-j "$JOBS"}
rm -rf build-release/deb
step "Paquet Debian (cpack)" cpack -G DEB --config build-release/CPackConfig.cmake -B build-release/deb
deb=$(ls build-release/deb/*.deb)
cat <<END

Paquet : $deb
Installer : sudo apt install ./$deb
Désinstaller : sudo apt remove vardelin
END
