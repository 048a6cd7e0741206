#pragma once
// The Linux SCSI generic request record and its constants, for builds on a system without
// Linux's headers (the Windows build, where the lab plays a Linux kernel). The layout is the
// kernel's ABI on a 64-bit system; on Linux the C library's header is used instead.
#include <cstddef>

struct sg_io_hdr {
    int interface_id;
    int dxfer_direction;
    unsigned char cmd_len;
    unsigned char mx_sb_len;
    unsigned short int iovec_count;
    unsigned int dxfer_len;
    void* dxferp;
    unsigned char* cmdp;
    unsigned char* sbp;
    unsigned int timeout;
    unsigned int flags;
    int pack_id;
    void* usr_ptr;
    unsigned char status;
    unsigned char masked_status;
    unsigned char msg_status;
    unsigned char sb_len_wr;
    unsigned short int host_status;
    unsigned short int driver_status;
    int resid;
    unsigned int duration;
    unsigned int info;
};
using sg_io_hdr_t = sg_io_hdr;
static_assert(sizeof(void*) != 8 || sizeof(sg_io_hdr) == 88, "sg_io_hdr is 88 bytes on 64-bit");

#define SG_DXFER_NONE -1
#define SG_DXFER_TO_DEV -2
#define SG_DXFER_FROM_DEV -3
#define SG_DXFER_TO_FROM_DEV -4
#define SG_INFO_CHECK 0x1
#define SG_IO 0x2285
