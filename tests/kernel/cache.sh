# Sourced by the kernel-lab scripts: where downloads and built pieces are kept between runs.
# SSD_KERNEL_LAB_CACHE overrides the place; an empty folder means a fresh machine.
lab_cache=${SSD_KERNEL_LAB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ssdfield-kernel-lab}
mkdir -p "$lab_cache"
