// OpenSSL EVP wrapper for AES-128-CBC.
#include "platform/aes128_cbc.h"

#include <openssl/evp.h>

#include <memory>

namespace platform {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<std::string> run(bool encrypt, bool pkcs7, std::string_view key, std::string_view iv,
                               std::string_view in) {
  if (key.size() != 16 || iv.size() != 16) return std::nullopt;
  if (!encrypt && (in.empty() || in.size() % 16 != 0)) return std::nullopt;
  if (encrypt && !pkcs7 && (in.empty() || in.size() % 16 != 0)) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  const auto *k = reinterpret_cast<const unsigned char *>(key.data());
  const auto *v = reinterpret_cast<const unsigned char *>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), pkcs7 ? 1 : 0);
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto *o = reinterpret_cast<unsigned char *>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char *>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

std::optional<std::string> aes128CbcEncryptBlocks(std::string_view key, std::string_view iv,
                                                  std::string_view data) {
  return run(true, false, key, iv, data);
}
std::optional<std::string> aes128CbcDecryptBlocks(std::string_view key, std::string_view iv,
                                                  std::string_view data) {
  return run(false, false, key, iv, data);
}
std::optional<std::string> aes128CbcEncryptPkcs7(std::string_view key, std::string_view iv,
                                                 std::string_view plain) {
  return run(true, true, key, iv, plain);
}
std::optional<std::string> aes128CbcDecryptPkcs7(std::string_view key, std::string_view iv,
                                                 std::string_view cipher) {
  return run(false, true, key, iv, cipher);
}

}  // namespace platform
