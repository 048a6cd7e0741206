#!/usr/bin/env bash
# The real-kernel check: boots Debian's kernels under QEMU (TCG) with emulated NVMe, AHCI, PIIX
# IDE and USB disks, runs the project's static guest program and the peer tools (nvme-cli,
# smartctl, hdparm) inside, and has the host-side checker compare the results.
#   run.sh --guest <static guest program> --check <checker> [--work <folder>] [--kernels "stable backports"]
#          [--usb-gadget <device program> --usb-host <host program>]
# The USB test's two programs are linked dynamically: they go into the guest with the shared
# libraries and the loader that ldd names for them, with the lab's cypress scenario and keys.
# The kernels, their modules and the fixed part of the initramfs are cached (cache.sh), so a
# second run on the same machine downloads nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
guest= check= work="$PWD/kernel-lab" kernels= usb_gadget= usb_host=
while [ $# -gt 0 ]; do
  case "$1" in
    --guest) guest=$2; shift 2 ;;
    --check) check=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --kernels) kernels=$2; shift 2 ;;
    --usb-gadget) usb_gadget=$2; shift 2 ;;
    --usb-host) usb_host=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
if [ -z "$kernels" ]; then
  kernels=${SSD_KERNEL_LAB_KERNELS:-"stable backports"}
elif [ -n "${SSD_KERNEL_LAB_KERNELS:-}" ]; then
  # Asked for by the test runner, but left out by the one who runs it.
  for k in $kernels; do
    case " $SSD_KERNEL_LAB_KERNELS " in *" $k "*) ;; *) echo "kernel-lab: $k skipped"; exit 77 ;; esac
  done
fi
[ -x "$guest" ] && [ -x "$check" ] || { echo "run.sh: --guest and --check are required" >&2; exit 2; }
if [ -n "$usb_gadget$usb_host" ] && ! { [ -x "$usb_gadget" ] && [ -x "$usb_host" ]; }; then
  echo "run.sh: --usb-gadget and --usb-host go together" >&2; exit 2
fi
command -v qemu-system-x86_64 >/dev/null ||
  { echo "kernel-lab: qemu-system-x86_64 is missing (scripts/setup.sh --kernel-lab installs it)" >&2; exit 1; }

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# The emulated hardware. The host-side checker expects these serials, sizes and slots
# (emulated_hardware() in host/lab_results.cpp).
qemu_devices() {
  local d=$1
  mkdir -p "$d"
  truncate -s 5000M "$d/nvme0.img"   # 512-byte blocks: 5,242,880,000 bytes, "5" decimal GB
  truncate -s 3G "$d/nvme1.img"      # 4096-byte blocks: 3,221,225,472 bytes, "3"
  truncate -s 2000M "$d/sata.img"   # 4,096,000 sectors: "2" decimal GB
  truncate -s 3500M "$d/pata.img"   # 7,168,000 sectors: "3"
  truncate -s 16M "$d/usb.img"
  echo -drive if=none,id=nv0,format=raw,file="$d/nvme0.img" \
       -device nvme,drive=nv0,serial=LABNVME0001,addr=04.0 \
       -drive if=none,id=nv1,format=raw,file="$d/nvme1.img" \
       -device nvme,drive=nv1,serial=LABNVMEWARN,logical_block_size=4096,physical_block_size=4096,smart_critical_warning=31,addr=05.0 \
       -device ahci,id=ahci0,addr=06.0 \
       -drive if=none,id=sata0,format=raw,file="$d/sata.img" \
       -device ide-hd,bus=ahci0.0,drive=sata0,model=LAB-SATA-SSD,serial=LABSATA0001 \
       -drive if=none,id=pata0,format=raw,file="$d/pata.img" \
       -device ide-hd,bus=ide.0,drive=pata0,model=LAB-PATA-SSD,serial=LABPATA0001 \
       -device qemu-xhci,id=xhci0,addr=07.0 \
       -drive if=none,id=usb0,format=raw,file="$d/usb.img" \
       -device usb-storage,bus=xhci0.0,drive=usb0,serial=LABUSB0001
}

status=0
for flavour in $kernels; do
  t0=$(now)
  kdir=$("$here/fetch-kernel.sh" "$flavour")
  base=$("$here/base-initramfs.sh" "$kdir")
  t_fetch=$(since "$t0")

  out="$work/$flavour"
  rm -rf "$out"
  mkdir -p "$out/root/bin"
  cp "$here/init" "$out/root/init"
  chmod +x "$out/root/init"
  cp "$guest" "$out/root/bin/ssd_kernel_guest"
  if [ -n "$usb_host" ]; then
    cp "$usb_gadget" "$out/root/bin/ssd_kernel_gadget"
    cp "$usb_host" "$out/root/bin/ssd_kernel_usb_host"
    # The drive the device program plays, and the lab's keys the host program's analysis needs.
    mkdir -p "$out/root/lab"
    cp "$here/../../lab/scenarios/cypress.json" "$here/../../lab/lab.keys" "$out/root/lab/"
    # Built anew with each run, so the libraries are taken as the programs need them today.
    for lib in $({ ldd "$usb_gadget"; ldd "$usb_host"; } |
                 awk '/=> \// { print $3 } /^\t\/lib/ { print $1 }' | sort -u); do
      mkdir -p "$out/root$(dirname "$lib")"
      cp -L "$lib" "$out/root$lib"
    done
  fi
  (cd "$out/root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) \
    >"$out/run.cpio"
  # The kernel unpacks concatenated archives one after the other.
  cat "$base" "$out/run.cpio" >"$out/initrd.img"
  rm -rf "$out/root" "$out/run.cpio"

  kernel="$kdir/vmlinux"
  [ -f "$kernel" ] || kernel="$kdir/vmlinuz"
  t1=$(now)
  set +e
  TIMEFORMAT='%U %S'
  # shellcheck disable=SC2046
  { time timeout 300 qemu-system-x86_64 -machine pc,accel=tcg -m 512 -smp 1 \
    -nodefaults -display none -monitor none -no-reboot \
    -kernel "$kernel" -initrd "$out/initrd.img" \
    -append "console=ttyS0 panic=-1 ${SSD_KERNEL_LAB_APPEND:-}" \
    -serial file:"$out/console.log" -serial file:"$out/results.txt" \
    -D "$out/qemu-trace.log" -trace pci_nvme_err_invalid_admin_opc -trace ide_exec_cmd \
    $(qemu_devices "$out/disks") </dev/null >"$out/qemu.log" 2>&1; } 2>"$out/qemu-time"
  rc=$?
  set -e
  t_boot=$(since "$t1")
  rm -rf "$out/disks" "$out/initrd.img"
  cpu=$(awk '{ printf "%.1f", $1 + $2 }' "$out/qemu-time")
  echo "kernel-lab: $flavour $(cat "$kdir/kver"): kernel and initramfs ${t_fetch}s," \
    "QEMU ${t_boot}s (${cpu}s of CPU, exit $rc)"
  if [ $rc -ne 0 ]; then
    echo "FAIL $flavour: QEMU ended with status $rc$([ $rc -eq 124 ] && echo ' (timed out)'); console: $out/console.log"
    tail -n 20 "$out/console.log" | sed 's/^/  console: /'
    sed 's/^/  qemu: /' "$out/qemu.log"
    status=1
  fi
  "$check" --kernel "$(cat "$kdir/kver")" "$out/results.txt" "$out/qemu-trace.log" || status=1
done
exit $status
