// Payload JSON, its AES-CBC encryption and Base64 form.
#include "provisioning/provisioning_payload.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "platform/base64.h"

namespace provisioning {
namespace {

void appendJsonString(std::string &out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void appendMember(std::string &out, std::string_view name, std::string_view value) {
  // A size above 1 means a member already follows the "{", so every member but the first is
  // preceded by a comma.
  if (out.size() > 1) out += ',';
  appendJsonString(out, name);
  out += ':';
  appendJsonString(out, value);
}

// Decodes one UTF-8 character at `pos` (advanced past it); nullopt for malformed, overlong or
// surrogate sequences and values above U+10FFFF.
std::optional<char32_t> nextCodePoint(std::string_view text, size_t &pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  int extra = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // The lead byte plus `extra` continuation bytes must fit, so size - pos must exceed extra.
  if (text.size() - pos <= static_cast<size_t>(extra)) return std::nullopt;
  for (int i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + static_cast<size_t>(i)]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = cp << 6 | (b & 0x3F);
  }
  static constexpr char32_t kMinOf[] = {0, 0x80, 0x800, 0x10000};
  // kMinOf rejects overlong forms: E0 80 80 decodes to 0, below 0x800, and is refused.
  if (cp < kMinOf[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += static_cast<size_t>(extra) + 1;
  return cp;
}

bool isValidUtf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    if (!nextCodePoint(text, pos)) return false;
  }
  return true;
}

std::optional<std::string> encode(std::string_view text, PayloadEncoding encoding) {
  // UTF-8 input is copied unchanged, without validation; EncryptPayload validates the text itself.
  if (encoding == PayloadEncoding::Utf8) return std::string(text);
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const std::optional<char32_t> cp = nextCodePoint(text, pos);
    if (!cp) return std::nullopt;
    if (encoding == PayloadEncoding::Latin1) {
      // Latin-1 takes each code point up to 0xFF as one byte: "é" (C3 A9) becomes 0xE9.
      if (*cp > 0xFF) return std::nullopt;
      out += static_cast<char>(*cp);
      continue;
    }
    // UTF-16 little-endian, low byte first: 'A' gives 41 00.
    const auto unit = [&out](char32_t u) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    };
    if (*cp < 0x10000) {
      unit(*cp);
    } else {
      unit(0xD800 + ((*cp - 0x10000) >> 10));
      unit(0xDC00 + ((*cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

const EVP_CIPHER *cbcCipher(int64_t bits) {
  switch (bits) {
    case 128:
      return EVP_aes_128_cbc();
    case 192:
      return EVP_aes_192_cbc();
    case 256:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

// Whole blocks in, the same number of bytes out; no padding by the cipher.
std::optional<std::string> encryptBlocks(const EVP_CIPHER *cipher, const std::string &key,
                                         const std::string &iv, const std::string &plain) {
  using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  const auto *k = reinterpret_cast<const unsigned char *>(key.data());
  const auto *v = reinterpret_cast<const unsigned char *>(iv.data());
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, k, v) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::nullopt;
  }
  // One spare block of room; with padding off, the length check below requires exactly
  // plain.size() bytes out, so input that is not whole blocks fails.
  std::string out(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto *o = reinterpret_cast<unsigned char *>(out.data());
  if (EVP_EncryptUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char *>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n1, &n2) != 1 || static_cast<size_t>(n1 + n2) != plain.size()) {
    return std::nullopt;
  }
  out.resize(plain.size());
  return out;
}

std::string failed(PayloadError *error, PayloadError why) {
  if (error != nullptr) *error = why;
  return {};
}

}  // namespace

std::string BuildPayloadJson(const ProvisioningPayload &payload) {
  std::string out = "{";
  appendMember(out, "domain", payload.domain);
  appendMember(out, "account", payload.account);
  appendMember(out, "accountPassword", payload.accountPassword);
  appendMember(out, "extension", payload.extension);
  // The timestamp is written as a JSON string of its decimal digits, not as a number.
  appendMember(out, "timestamp", std::to_string(payload.timestamp));
  appendMember(out, "customer", payload.customer);
  appendMember(out, "reseller", payload.reseller);
  out += '}';
  return out;
}

std::optional<std::string> PayloadSipDomain(const platform::DeploymentSettings &settings) {
  std::string domain = settings.value("PayloadSipDomain");
  if (domain.empty()) return std::nullopt;
  return domain;
}

int64_t LocalWallClockSeconds(std::time_t utc) {
  std::tm local{};
  // timegm reads the local broken-down time as if it were UTC, so the result is the UTC seconds
  // shifted by the local offset: two hours ahead of UTC gives utc + 7200. When localtime_r fails
  // the UTC value is returned.
  if (localtime_r(&utc, &local) == nullptr) return static_cast<int64_t>(utc);
  return static_cast<int64_t>(timegm(&local));
}

int64_t LocalWallClockNow() { return LocalWallClockSeconds(std::time(nullptr)); }

const char *PayloadErrorText(PayloadError error) {
  switch (error) {
    case PayloadError::None:
      return "no error";
    case PayloadError::WrongKeyLength:
      return "key length does not match the key size";
    case PayloadError::WrongIvLength:
      return "initialisation vector is not 16 bytes long";
    case PayloadError::UnsupportedKeyBits:
      return "key size is not 128, 192 or 256 bits";
    case PayloadError::UnencodableText:
      return "text cannot be represented in the chosen encoding";
    case PayloadError::CipherFailed:
      return "encryption failed";
    case PayloadError::MissingDeploymentKey:
      return "payload key or vector missing from the deployment settings";
    case PayloadError::PayloadTooLong:
      return "payload longer than the softphone can import";
  }
  return "unknown error";
}

std::string EncryptPayload(std::string_view text, std::string_view key, std::string_view iv, int64_t bits,
                           int64_t paddingMode, PayloadEncoding encoding, PayloadError *error) {
  const EVP_CIPHER *cipher = cbcCipher(bits);
  if (cipher == nullptr) return failed(error, PayloadError::UnsupportedKeyBits);
  const std::optional<std::string> keyBytes = encode(key, encoding);
  const std::optional<std::string> ivBytes = encode(iv, encoding);
  // The text must be UTF-8 whatever it is encoded to: no reader takes JSON that is not. Key and
  // vector in UTF-8 are taken as the bytes they are (a deployment may give any bytes).
  std::optional<std::string> plain = isValidUtf8(text) ? encode(text, encoding) : std::nullopt;
  // Key and vector lengths are checked only after encoding, since UTF-16 doubles the byte count: 8
  // characters become 16 bytes.
  if (!keyBytes || !ivBytes || !plain) return failed(error, PayloadError::UnencodableText);
  // bits / 8 bytes: 128 bits need a 16-byte key.
  if (static_cast<int64_t>(keyBytes->size()) != bits / 8) return failed(error, PayloadError::WrongKeyLength);
  if (ivBytes->size() != 16) return failed(error, PayloadError::WrongIvLength);

  // pad is always 1..16, so whole blocks gain a full block: 20 bytes get 12 bytes of 0x0C with
  // mode 1, 32 bytes get 16 more; any other mode pads with zero bytes.
  const size_t pad = 16 - plain->size() % 16;
  plain->append(pad, paddingMode == 1 ? static_cast<char>(pad) : '\0');
  const std::optional<std::string> cipherText = encryptBlocks(cipher, *keyBytes, *ivBytes, *plain);
  if (!cipherText) return failed(error, PayloadError::CipherFailed);
  // Success resets *error, so a caller can test it after every call.
  if (error != nullptr) *error = PayloadError::None;
  return platform::base64Encode(*cipherText);
}

std::string MakePayloadText(std::string_view json, const platform::DeploymentSettings &settings,
                            PayloadError *error) {
  const std::optional<std::string> key = settings.bytes16("PayloadKey");
  const std::optional<std::string> iv = settings.bytes16("PayloadIv");
  if (!key || !iv) return failed(error, PayloadError::MissingDeploymentKey);
  // The length limit applies to the JSON before padding and encryption.
  if (static_cast<int64_t>(json.size()) > PayloadJsonLimit)
    return failed(error, PayloadError::PayloadTooLong);
  // Deployment payloads always use AES-128, value padding and the text as UTF-8.
  return EncryptPayload(json, *key, *iv, 128, 1, PayloadEncoding::Utf8, error);
}

}  // namespace provisioning
