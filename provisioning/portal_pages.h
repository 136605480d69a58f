// Readers of the provisioning portal's pages: pure functions from page text to records. They
// never fetch; portal_operations.h pairs each with its request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provisioning/provisioning_session.h"

namespace provisioning {

// The logged-in reseller's id on the home page: the text between the first "/reseller/reseller/"
// at or after "Select reseller" (or from the start when that text is missing) and the next "/".
// Empty when not found.
std::string ReadHomeResellerId(std::string_view page);

// The own reseller's name: between ">Name:</th><td>" and the next "<", undecoded. Empty when
// not found.
std::string ReadResellerName(std::string_view page);

// The resellers of the reseller-list page, in page order: each "/reseller/reseller/<id>/"
// link with its link text, the text put through UnescapeUnicode and DecodeHtmlEntities. Links
// with an empty id or text are skipped; a link cut short ends the scan.
std::vector<ResellerEntry> ReadResellerList(std::string_view page);

// The customers of reseller `resellerId` on the customer-list page. A row belongs to the
// reseller when it carries "/reseller/reseller/<resellerId>/" with the closing "/" (so id 12
// does not take the rows of 123). Names are put through UnescapeUnicode.
std::vector<CustomerEntry> ReadCustomerList(std::string_view page, std::string_view resellerId);

// The extension table with each row's phone accounts. Empty when the page has no row.
std::vector<ExtensionEntry> ReadExtensionTable(std::string_view page);

// The SIP password of a phone-account page: the cell after ">Password</th><td>", HTML
// entities decoded by DecodeHtmlText. nullopt when the page has no password cell (an expired
// session's redirect, a failed request); an empty text when the cell is there but empty.
std::optional<std::string> ReadAccountPassword(std::string_view page);

// "&quot;", then "&amp;", then "&lt;", then "&gt;" replaced over the whole text, in this order
// (so "&amp;lt;" becomes "<"); nothing else decoded. Used for reseller names only.
std::string DecodeHtmlEntities(std::string_view text);

// One left-to-right pass over `text` that decodes the named references &quot; &amp; &lt; &gt;
// &apos; &nbsp; and numeric references &#NNN; and &#xHHH; (code points 1..0x10FFFF outside the
// surrogates, written as UTF-8). Anything else, and every text a decoded reference produces,
// stays as it is: "&amp;lt;" gives "&lt;".
std::string DecodeHtmlText(std::string_view text);

// Percent-encoding of one query value or path segment: A-Z a-z 0-9 - . _ ~ stay, every other
// UTF-8 byte becomes "%" and two upper-case hexadecimal digits ("&", "=", "+", "#", "/" and
// blanks included), so a value can never add a parameter or change the path.
std::string PercentEncodeComponent(std::string_view value);

}  // namespace provisioning
