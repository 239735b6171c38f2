#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
set -euo pipefail
pkgs="cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev tshark dumpasn1 libcapi20-dev libclang-rt-dev libspandsp-dev libosmo-abis-dev libosmocore-dev"
# Firmware archives of the tests are also made by GNU tar and Python's tarfile.
pkgs="$pkgs tar python3"
# Real serial programs over the lab's pseudo-terminals: chat (in ppp), sz/rz, minicom, picocom.
pkgs="$pkgs ppp lrzsz minicom picocom"
# lspci decodes dumps of the simulated boards' configuration space.
pkgs="$pkgs pciutils"
# bitparse (xc3sprog) cross-checks the headers of the generated FPGA bit files.
pkgs="$pkgs xc3sprog"
# srec_cat and srec_info make and check the USB adapter's Intel HEX firmware fixtures.
pkgs="$pkgs srecord"
# efax on both machines' pseudo-terminals sends a fax in classes 1 and 2;
# efix and the libtiff tools make and check its pages.
pkgs="$pkgs efax libtiff-tools"
missing=""
for p in $pkgs; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
if [ -n "$missing" ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
