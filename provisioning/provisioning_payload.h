// The provisioning payload: the SIP account as compact JSON, AES-CBC encrypted, in Base64.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/deployment_settings.h"

namespace provisioning {

// The seven members of the payload, in the order they are written.
struct ProvisioningPayload {
  std::string domain;           // the deployment's PayloadSipDomain
  std::string account;          // SIP account name
  std::string accountPassword;  // SIP password
  std::string extension;        // extension number
  int64_t timestamp = 0;        // local wall-clock seconds since 1970-01-01 00:00:00
  std::string customer;         // customer id
  std::string reseller;         // reseller id
};

// {"domain":"..","account":"..",...,"reseller":".."}: no white space outside the values; each
// value a JSON string with \" \\ \b \f \n \r \t, \u00xx (lower-case hex) for the other bytes
// below 0x20, every other byte (including '/' and UTF-8) as it is. The result never holds a byte
// below 0x20. Pure; any thread.
std::string BuildPayloadJson(const ProvisioningPayload &payload);

// The SIP domain that every payload carries: the deployment setting PayloadSipDomain, or nullopt
// when it is missing or empty (a payload without a domain cannot be imported).
std::optional<std::string> PayloadSipDomain(
    const platform::DeploymentSettings &settings = platform::deploymentSettings());

// Seconds from 1970-01-01 00:00:00 to the local date and time of the instant `utc`, both read as
// if they were UTC (the local wall clock, not the true UTC count). Uses the process time zone.
int64_t LocalWallClockSeconds(std::time_t utc);
// The same for the present moment.
int64_t LocalWallClockNow();

// How EncryptPayload turns text, key and IV into bytes.
enum class PayloadEncoding {
  Utf8,     // the bytes as given
  Latin1,   // 8-bit: each character U+0000..U+00FF as one byte
  Utf16Le,  // two bytes per UTF-16 code unit, least significant first
};

// Why EncryptPayload returned no text.
enum class PayloadError {
  None,
  WrongKeyLength,        // the key does not have exactly bits / 8 bytes in the encoding
  WrongIvLength,         // the initialisation vector does not have exactly 16 bytes
  UnsupportedKeyBits,    // bits is not 128, 192 or 256
  UnencodableText,       // not valid UTF-8, or a character the 8-bit encoding lacks
  CipherFailed,          // the cipher library reported an error or memory is short
  MissingDeploymentKey,  // PayloadKey or PayloadIv is missing or not 16 bytes long
  PayloadTooLong,        // the JSON text exceeds PayloadJsonLimit: the softphone could not import it
};

// Largest cipher text the softphone's import accepts, and so the largest JSON text (in UTF-8
// bytes) whose PKCS#7-padded encryption fits it.
inline constexpr int64_t PayloadCipherLimit = 1024;
inline constexpr int64_t PayloadJsonLimit = PayloadCipherLimit - 1;

// A short English description of `error`; never names a key, IV or text. Never null.
const char *PayloadErrorText(PayloadError error);

// Encrypts `text` with AES in CBC mode and returns the standard Base64 (with '=' padding, no line
// breaks) of the cipher text, or an empty text on failure with `*error` (when given) saying why.
// `key` must have exactly bits / 8 bytes and `iv` exactly 16 bytes in `encoding`; `bits` is 128,
// 192 or 256. paddingMode 1 appends 1..16 bytes of PKCS#7 padding, any other value the same
// number of zero bytes. text, key and iv are converted with `encoding` (input taken as UTF-8);
// a text that is not valid UTF-8 is refused with UnencodableText in every encoding.
// Neither key, IV nor text is logged. Any thread.
std::string EncryptPayload(std::string_view text, std::string_view key, std::string_view iv, int64_t bits,
                           int64_t paddingMode, PayloadEncoding encoding, PayloadError *error = nullptr);

// The PayloadText of `json`: EncryptPayload with the PayloadKey and PayloadIv of `settings`, 128 bits,
// PKCS#7 and UTF-8. Empty with MissingDeploymentKey when either setting is not 16 bytes long, and
// with PayloadTooLong when `json` has more than PayloadJsonLimit bytes, with UnencodableText when
// it is not valid UTF-8.
std::string MakePayloadText(std::string_view json,
                            const platform::DeploymentSettings &settings = platform::deploymentSettings(),
                            PayloadError *error = nullptr);

}  // namespace provisioning
