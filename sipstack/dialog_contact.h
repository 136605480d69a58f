// The Contact every dialog of an account carries, in libre's requests and in ours alike.
#pragma once

#include <string>

#include <re.h>

namespace sipstack {

struct Account;

// What the dialogs of `account` give libre as their contact (its `cuser`): the account's
// callContact(), a whole URI behind NAT, else the Contact user. "sipstack" without an account.
std::string dialogContact(const Account *account);

// The Contact value ("<sip:...>") of `contact` (a dialogContact) for a message sent from
// `laddr` over `tp`: a whole URI stands as it is, a Contact user gets that address; the same
// text libre writes for its own requests and responses. Empty when it cannot be printed.
std::string contactValue(const std::string &contact, enum sip_transp tp, const struct sa *laddr);

// The same as a header line, "Contact: <...>\r\n"; empty when it cannot be printed.
std::string contactHeader(const std::string &contact, enum sip_transp tp, const struct sa *laddr);

}  // namespace sipstack
