// Text helpers of the portal clients: form-value encoding, query encoding, "\u" escapes.
#pragma once

#include <string>
#include <string_view>

// Percent-encodes a form value ("application/x-www-form-urlencoded" body). Exactly these 23
// characters become "%" and two upper-case hex digits: % blank - _ . ! ~ * ' ( ) ; / ? : @ & =
// + $ , " #. Everything else (letters, digits, <>[]{}|\^`, controls, UTF-8 beyond ASCII) is
// copied unchanged; a blank is "%20", never "+". Pure; any thread.
std::string UrlEncode(std::string_view value);

// Replaces "\u" escapes (backslash, lower-case u, up to four characters) by the UTF-16 code
// unit they name, rescanning from the start after each replacement; see the cases in its test.
// The text is taken as UTF-8 and worked on as UTF-16 code units; a surrogate that is not part
// of a pair becomes U+FFFD in the UTF-8 result. Pure; any thread.
std::string UnescapeUnicode(std::string_view value);

namespace portal {

// Percent-encodes a query value byte by byte over its UTF-8 text: letters, digits and
// ! # $ & ' ( ) * , - . / : ; = ? @ _ ~ stay, every other byte becomes "%XX" (upper case).
std::string PercentEncodeQuery(std::string_view value);

// UTF-8 <-> UTF-16 code units. Invalid UTF-8 bytes become U+FFFD; lone surrogates in UTF-16
// become U+FFFD in UTF-8.
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace portal
