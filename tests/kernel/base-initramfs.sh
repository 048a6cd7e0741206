#!/usr/bin/env bash
# Builds (once, then from the cache) the part of the guest's initramfs that does not change from
# one test run to the next: busybox as the shell and its applets, the kernel's storage modules in
# load order, and the peer tools (nvme-cli, smartctl, hdparm) with the shared libraries they need.
# Prints the archive's path.
#   base-initramfs.sh <kernel folder from fetch-kernel.sh>
set -euo pipefail
kdir=${1:?usage: base-initramfs.sh <kernel folder>}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/cache.sh"

busybox=/bin/busybox
tools=()
for t in nvme:nvme-cli smartctl:smartmontools hdparm:hdparm; do
  path=$(PATH=$PATH:/usr/sbin:/sbin command -v "${t%%:*}" || true)
  [ -n "$path" ] || { echo "kernel-lab: ${t#*:} is not installed (scripts/setup.sh --kernel-lab installs it)" >&2; exit 1; }
  tools+=("$path")
done
! ldd "$busybox" >/dev/null 2>&1 ||
  { echo "kernel-lab: $busybox is not busybox-static (scripts/setup.sh --kernel-lab installs it)" >&2; exit 1; }
libs=$(for t in "${tools[@]}"; do ldd "$t"; done | awk '/=> \// { print $3 } /^\t\/lib/ { print $1 }' |
       sort -u)

# The archive changes when this script, the kernel pieces or one of the host files changes.
key=$( (cat "$0"; cat "$kdir/package" "$kdir/complete"; ls -lL "$busybox" "${tools[@]}" $libs) |
       sha256sum | cut -c1-16)
out="$lab_cache/initramfs/$(cat "$kdir/package")-$key.cpio"
if [ -f "$out" ]; then
  echo "$out"
  exit 0
fi

mkdir -p "$lab_cache/initramfs"
tmp=$(mktemp -d "$lab_cache/initramfs/build.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
root="$tmp/root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,etc,lib/modules,usr/sbin}
cp "$busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp "$kdir/modules/"*.ko "$root/lib/modules/"
for t in "${tools[@]}"; do
  cp "$t" "$root/usr/sbin/"
done
for lib in $libs; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
# Uncompressed: unpacking a gzip archive costs the emulated CPU seconds, reading 18 MB nothing.
(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$tmp/base.cpio"
rm -f "$lab_cache/initramfs/$(cat "$kdir/package")"-*.cpio
mv "$tmp/base.cpio" "$out"
echo "kernel-lab: built $(basename "$out") ($(du -h "$out" | cut -f1))" >&2
echo "$out"
