#!/usr/bin/env bash
# Fetches one of Debian's kernels for the real-kernel check and prints the cache folder that holds
# what the guest needs: the kernel image and the storage modules, decompressed, in load order.
#   fetch-kernel.sh stable      Debian's own kernel (6.1 on bookworm), from this machine's apt lists
#   fetch-kernel.sh backports   the kernel of <codename>-backports, through a private apt state
# The package is fetched with apt-get download and unpacked with dpkg-deb; it is never installed
# here (installing it would build host initramfs images and pull in udev). Once a flavour is in the
# cache it is used as it is, without asking apt anything; SSD_KERNEL_LAB_REFRESH=1 looks again.
set -euo pipefail
flavour=${1:?usage: fetch-kernel.sh stable|backports}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/cache.sh"

# The modules behind the emulated disks, and the virtual USB host and device controller with
# GadgetFS, which put a device program on the guest's own USB stack; modprobe adds what they
# depend on (udc-core). dummy_hcd comes after xhci-pci, so the emulated USB disk keeps its
# bus numbers.
modules=(nvme ahci ata_piix sd_mod sg usb-storage xhci-pci dummy_hcd gadgetfs)
# A change to this list or to this script asks for the pieces to be extracted again.
recipe=$( (echo "${modules[*]}"; cat "$0") | sha256sum | cut -c1-16)

pin="$lab_cache/kernels/$flavour.pin"
if [ "${SSD_KERNEL_LAB_REFRESH:-0}" != 1 ] && [ -f "$pin" ]; then
  dir="$lab_cache/kernels/$(cat "$pin")"
  if [ -f "$dir/complete" ] && [ "$(cat "$dir/complete")" = "$recipe" ]; then
    echo "$dir"
    exit 0
  fi
fi

# One fetch per flavour at a time; the two flavours share nothing but the download folder.
exec 9>"$lab_cache/lock-$flavour"
flock 9

say() { echo "kernel-lab: $*" >&2; }

. /etc/os-release
codename=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
# apt fetches as its sandbox user, which cannot enter root's home where the cache lives.
apt_opts=()
[ "$(id -u)" -ne 0 ] || apt_opts=(-o APT::Sandbox::User=root)
if [ "$flavour" = backports ]; then
  # A private apt state that knows only <codename>-backports: the host's sources stay untouched.
  state="$lab_cache/apt-$codename-backports"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
  uri=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' |
        awk -v s="$codename" '$2 == s { print $1; exit }')
  [ -n "$uri" ] || { say "no apt source for $codename to take the backports from"; exit 1; }
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $codename-backports main" \
    >"$state/sources.list"
  apt_opts+=(-o "Dir::Etc::SourceList=$state/sources.list" -o Dir::Etc::SourceParts=/nonexistent
            -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache"
            -o Acquire::Languages=none -o Acquire::PDiffs=false)
  say "updating the private apt state for $codename-backports"
  apt-get "${apt_opts[@]}" -qq update >&2
elif [ "$flavour" != stable ]; then
  say "unknown kernel flavour: $flavour"; exit 2
fi

resolve() {
  # linux-image-amd64 depends on the versioned image package, which is the one to fetch.
  pkg=$(apt-cache "${apt_opts[@]}" depends linux-image-amd64 2>/dev/null |
        awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  version=$(apt-cache "${apt_opts[@]}" policy "$pkg" 2>/dev/null | awk '/Candidate:/ { print $2 }')
  [ -n "$pkg" ] && [ -n "$version" ] && [ "$version" != "(none)" ]
}
if ! resolve; then
  [ "$flavour" = stable ] || { say "linux-image-amd64 not found in $codename-backports"; exit 1; }
  say "no kernel package in the apt lists; updating them"
  apt-get "${apt_opts[@]}" -qq update >&2
  resolve || { say "linux-image-amd64 not found in the apt lists"; exit 1; }
fi
name="${pkg}_${version}"
dir="$lab_cache/kernels/$name"
if [ -f "$dir/complete" ] && [ "$(cat "$dir/complete")" = "$recipe" ]; then
  echo "$name" >"$pin"
  echo "$dir"
  exit 0
fi

debs="$lab_cache/debs"
mkdir -p "$debs"
deb=$(ls "$debs/${pkg}_${version//:/%3a}_"*.deb 2>/dev/null | head -n1 || true)
if [ -z "$deb" ]; then
  say "downloading $pkg $version"
  if ! (cd "$debs" && apt-get "${apt_opts[@]}" -qq download "$pkg=$version" >&2); then
    [ "$flavour" = stable ] || exit 1
    say "download failed; updating the apt lists and trying again"
    apt-get "${apt_opts[@]}" -qq update >&2
    resolve
    (cd "$debs" && apt-get "${apt_opts[@]}" -qq download "$pkg=$version" >&2)
  fi
  deb=$(ls "$debs/${pkg}_${version//:/%3a}_"*.deb | head -n1)
fi

say "unpacking $(basename "$deb")"
tmp=$(mktemp -d "$lab_cache/unpack.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# Only the kernel image and the module folders that storage drivers and their helpers live in:
# the whole tree is 400 MB, this part a tenth of it.
dpkg-deb --fsys-tarfile "$deb" |
  tar -x -C "$tmp" --wildcards --no-anchored 'boot/vmlinuz-*' 'boot/config-*' '*/modules.order' \
    '*/modules.builtin' '*/modules.builtin.modinfo' '*/kernel/drivers/nvme/*' \
    '*/kernel/drivers/ata/*' '*/kernel/drivers/scsi/*' '*/kernel/drivers/usb/*' \
    '*/kernel/crypto/*' '*/kernel/lib/*' '*/kernel/block/*' '*/kernel/arch/*'
kver=$(ls "$tmp/lib/modules")
depmod -b "$tmp" "$kver"

out="$tmp/out"
mkdir -p "$out/modules"
cp "$tmp/boot/vmlinuz-$kver" "$out/vmlinuz"
# A kernel that can start at its PVH entry point boots from its uncompressed ELF image, and
# the emulated CPU need not decompress it at every boot (for the xz-compressed 6.1 kernel that
# is most of the time before the kernel's first message).
if grep -q '^CONFIG_PVH=y' "$tmp/boot/config-$kver"; then
  bz="$out/vmlinuz"
  setup_sects=$(od -An -tu1 -j $((0x1f1)) -N1 "$bz" | tr -d ' ')
  [ "$setup_sects" != 0 ] || setup_sects=4
  payload_offset=$(od -An -tu4 -j $((0x248)) -N4 "$bz" | tr -d ' ')
  payload_length=$(od -An -tu4 -j $((0x24c)) -N4 "$bz" | tr -d ' ')
  start=$(((setup_sects + 1) * 512 + payload_offset))
  # The payload ends with its uncompressed size in four bytes, which the decompressors reject.
  payload() {
    dd if="$bz" bs=1M iflag=skip_bytes,count_bytes skip="$start" count=$((payload_length - 4)) \
      status=none
  }
  case $(od -An -tx1 -j "$start" -N4 "$bz" | tr -d ' ') in
    fd377a58) payload | xz -dc --single-stream >"$out/vmlinux" ;;
    28b52ffd) payload | zstd -dcq >"$out/vmlinux" ;;
    1f8b08*) payload | gzip -dc >"$out/vmlinux" ;;
  esac
  if [ "$(od -An -tx1 -N4 "$out/vmlinux" 2>/dev/null | tr -d ' ')" != 7f454c46 ]; then
    say "could not take the ELF image out of vmlinuz-$kver; booting the compressed one"
    rm -f "$out/vmlinux"
  fi
fi
echo "$kver" >"$out/kver"
echo "$name" >"$out/package"
# modprobe prints one "insmod <file>" per module, dependencies first (built-in ones as
# "builtin"); a module needed by several appears several times, and only its first place counts.
modprobe -d "$tmp" -S "$kver" --show-depends -a "${modules[@]}" |
  awk '$1 == "insmod" && !seen[$2]++ { print $2 }' >"$tmp/order"
n=0
while read -r ko; do
  n=$((n + 1))
  # The CPU-specific variants of helpers (crct10dif-pclmul) need instructions that the
  # emulated CPU lacks; the generic ones serve.
  case "$ko" in */kernel/arch/x86/*) continue ;; esac
  base=$(basename "$ko"); base=${base%.xz}; base=${base%.zst}; base=${base%.ko}
  file=$(printf '%02d-%s.ko' "$n" "$base")
  case "$ko" in
    *.xz) xz -dc "$ko" >"$out/modules/$file" ;;
    *.zst) zstd -qdc "$ko" >"$out/modules/$file" ;;
    *) cp "$ko" "$out/modules/$file" ;;
  esac
done <"$tmp/order"
# Every module a chosen one depends on must have been found in the folders unpacked above.
loaded=" $(ls "$out/modules" | sed 's/^[0-9]*-//; s/\.ko$//' | tr '_' '-' | tr '\n' ' ')"
for ko in "$out/modules/"*.ko; do
  for dep in $(modinfo -F depends "$ko" | tr ',' ' '); do
    case "$loaded" in *" ${dep//_/-} "*) ;; *) say "$(basename "$ko") needs $dep, not unpacked"; exit 1 ;; esac
  done
done

rm -rf "$dir"
mkdir -p "$lab_cache/kernels"
mv "$out" "$dir"
echo "$recipe" >"$dir/complete"
echo "$name" >"$pin"
say "kernel $kver ready: $(ls "$dir/modules" | tr '\n' ' ')"
echo "$dir"
