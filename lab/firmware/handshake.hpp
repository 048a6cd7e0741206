#pragma once
// The drive's side of the NVMe-family unlock: the handshake key and tweak it holds, and the
// XTS-AES-256 encryption of a challenge that it expects back. The lab reads the values from
// the key settings file the tool uses on the lab: $SSDFIELD_KEYS when set, else the lab's own
// lab/lab.keys.
//
// The XTS mode here is the lab's own, written from IEEE 1619 block by block, independent of the
// tool's batched one; only the AES block cipher is shared. Like the reference implementations
// it refuses a data key equal to the tweak key; the lab keys differ, and a key file whose halves
// are equal makes the drive refuse every response (the check cannot be made).
#include <filesystem>
#include <optional>

#include "core/bytes.hpp"
#include "core/settings.hpp"

namespace ssd::lab {

struct HandshakeKeys {
    Secret key;    // 64 bytes: data key, then tweak key
    Secret tweak;  // 16 bytes

    // From the lab's key file (settings_error when it is missing or lacks a setting).
    static HandshakeKeys load();
};

// $SSDFIELD_KEYS when set and not empty, else lab/lab.keys of the source tree.
std::filesystem::path lab_keys_path();

// XTS-AES-256 of `data` as one data unit; nullopt for equal key halves or a unit shorter than
// 16 bytes.
std::optional<Bytes> xts_encrypt(const HandshakeKeys& keys, CBuf data);

}  // namespace ssd::lab
