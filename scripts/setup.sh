#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: asks apt only for what is missing, and updates the package lists first when needed.
#   scripts/setup.sh [--kernel-lab] [--windows] [package...]
#   --kernel-lab   also what the real-kernel check needs (scripts/test.sh always asks for it)
#   --windows      also what the Windows build and its runs under Wine need (scripts/test.sh
#                  always asks for it)
#   --fuzz         also what the libFuzzer targets need (scripts/fuzz.sh asks for it)
#   --page         also the browser that renders the report page in its test (scripts/test.sh
#                  always asks for it)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libssl-dev nlohmann-json3-dev libfmt-dev libcli11-dev libusb-1.0-0-dev
  libgtest-dev libgmock-dev libbenchmark-dev time libpng-dev ccache
)
# The real-kernel check (tests/kernel/): QEMU, the guest's shell and peer tools, and what
# unpacks the kernel and builds the initramfs.
kernel_lab=(qemu-system-x86 busybox-static nvme-cli smartmontools hdparm kmod cpio xz-utils zstd)
# The Windows build: the mingw-w64 cross compiler (POSIX threads), googletest's sources to
# build with it, and Wine to run what it makes.
windows=(g++-mingw-w64-x86-64-posix googletest wine64)
# The libFuzzer targets: clang and its runtime libraries (libFuzzer, the sanitizers).
fuzz=(clang libclang-rt-14-dev)
# The report page looked at as a person would: headless Chromium renders it in its test.
page=(chromium)
for a in "$@"; do
  case "$a" in
    --kernel-lab) packages+=("${kernel_lab[@]}") ;;
    --windows) packages+=("${windows[@]}") ;;
    --fuzz) packages+=("${fuzz[@]}") ;;
    --page) packages+=("${page[@]}") ;;
    *) packages+=("$a") ;;
  esac
done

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
