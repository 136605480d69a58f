// AES-128 in CBC mode (OpenSSL), with and without PKCS#7 padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Encrypts or decrypts `data` whose size is a multiple of 16 (at least one block) with a
// 16-byte key and IV, no padding. nullopt on a wrong key, IV or data size, or an OpenSSL error.
std::optional<std::string> aes128CbcEncryptBlocks(std::string_view key, std::string_view iv,
                                                  std::string_view data);
std::optional<std::string> aes128CbcDecryptBlocks(std::string_view key, std::string_view iv,
                                                  std::string_view data);

// PKCS#7: encryption pads 1..16 bytes; decryption refuses (nullopt) bad padding, a wrong key or
// IV size and cipher text that is empty or not whole blocks.
std::optional<std::string> aes128CbcEncryptPkcs7(std::string_view key, std::string_view iv,
                                                 std::string_view plain);
std::optional<std::string> aes128CbcDecryptPkcs7(std::string_view key, std::string_view iv,
                                                 std::string_view cipher);

}  // namespace platform
