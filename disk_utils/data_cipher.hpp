#pragma once
// The cipher of the tool's data files (firmware bundles, analysis reports): AES-256 in ECB mode,
// each 16-byte block on its own, no initialisation vector and no padding added by the cipher.
// The files' own padding is `pad`, applied by the writer to the text before enciphering.
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/settings.hpp"
#include "disk_utils/aes.hpp"

namespace ssd {

// `text` (UTF-8) with 16 - (length mod 16) blanks appended, so 1 to 16 of them, the length
// counted in characters (code points). Only for ASCII text is the result's byte length a
// multiple of 16 as well. Text that is not valid UTF-8 is std::invalid_argument.
std::string pad(std::string_view text);
// The same blanks appended to `text` itself, sparing a copy of a text that runs to megabytes.
void pad_in_place(std::string& text);

// Enciphers the text's UTF-8 bytes, or raw bytes, under a 32-byte key. The result has as many
// bytes as the input; a count that is not a multiple of 16 is cipher_error and nothing is
// returned. A key of another length is std::invalid_argument.
Bytes encrypt_data(std::string_view text, CBuf key);
Bytes encrypt_data(std::string_view text, const Secret& key);
Bytes encrypt_data(CBuf bytes, CBuf key);
Bytes encrypt_data(CBuf bytes, const Secret& key);
// The same, enciphering a caller's buffer where it stands (a report of megabytes needs no
// second buffer). A count that is not a multiple of 16 leaves the buffer untouched.
void encrypt_data_in_place(Buf bytes, CBuf key);
void encrypt_data_in_place(Buf bytes, const Secret& key);

// Deciphers all of `bytes` (padding included, nothing stripped). A count that is not a multiple
// of 16 (a truncated or foreign file) is cipher_error and nothing is returned. A wrong key is
// not detected here: it gives other bytes.
Bytes decrypt_data(CBuf bytes, CBuf key);
Bytes decrypt_data(CBuf bytes, const Secret& key);

// The same, deciphering a caller's buffer where it stands (a whole file read into memory needs
// no second copy). A count that is not a multiple of 16 leaves the buffer untouched.
void decrypt_data_in_place(Buf bytes, CBuf key);
void decrypt_data_in_place(Buf bytes, const Secret& key);

}  // namespace ssd
