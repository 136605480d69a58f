// The Contact every dialog of an account carries.
#include "sipstack/dialog_contact.h"

#include <string_view>

#include "sipstack/stack_core.h"

namespace sipstack {

std::string dialogContact(const Account *account) {
  return account ? account->callContact() : std::string("sipstack");
}

std::string contactHeader(const std::string &contact, enum sip_transp tp, const struct sa *laddr) {
  // libre's own printer, so that what we write and what libre writes for the dialog agree.
  struct sip_contact printable;
  sip_contact_set(&printable, contact.c_str(), laddr, tp);
  char text[512];
  if (re_snprintf(text, sizeof text, "%H", sip_contact_print, &printable) < 0) return {};
  return text;
}

std::string contactValue(const std::string &contact, enum sip_transp tp, const struct sa *laddr) {
  static constexpr std::string_view kName = "Contact: ";
  const std::string header = contactHeader(contact, tp, laddr);
  if (header.size() < kName.size() + 2 || header.compare(0, kName.size(), kName) != 0) return {};
  return header.substr(kName.size(), header.size() - kName.size() - 2);
}

}  // namespace sipstack
