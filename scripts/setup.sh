#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: asks apt only for what is missing, and updates the package lists first when needed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libssl-dev nlohmann-json3-dev libfmt-dev libcli11-dev libutf8proc-dev libusb-1.0-0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the real-kernel check: QEMU, the guest's shell and tools, and what builds its initramfs
  qemu-system-x86 busybox-static nvme-cli kmod cpio xz-utils zstd
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
