// JSON of the portal records, written with the UI's member order.
#include "portal/portal_json.h"

#include "core/json_record_writer.h"

namespace portal {

// Each contact becomes one object with its members in the order of the chain below. Its phone
// numbers are first written as separate label/value objects, then joined by JsonArrayText and
// inserted through raw, so the UI reads them as a nested array rather than as a quoted string.
std::string ContactListJson(const std::vector<Contact_Structure> &contacts) {
  std::vector<std::string> items;
  items.reserve(contacts.size());
  for (const auto &c : contacts) {
    std::vector<std::string> numbers;
    // One object per number, in the contact's own order. A contact without numbers still gets the
    // phoneNumbers member, filled with whatever JsonArrayText makes of an empty list.
    for (const auto &n : c.phoneNumbers) numbers.push_back(JsonRecordWriter().text("label", n.label).text("value", n.value).str());
    items.push_back(JsonRecordWriter()
                        .text("familyName", c.familyName)
                        .text("givenName", c.givenName)
                        .text("organizationName", c.organizationName)
                        .text("departmentName", c.departmentName)
                        .text("imageData", c.imageData)
                        .integer("contactType", c.contactType)
                        .text("status", c.status)
                        .text("statusMsg", c.statusMsg)
                        .raw("phoneNumbers", JsonArrayText(numbers))
                        .str());
  }
  // The contacts keep the order of the input vector.
  return JsonArrayText(items);
}

// duration and count go through integer, so they arrive as JSON numbers. Every other member of a
// call entry is written as text, in the input order.
std::string HistoryListJson(const std::vector<History_Structure> &calls) {
  std::vector<std::string> items;
  items.reserve(calls.size());
  for (const auto &h : calls)
    items.push_back(JsonRecordWriter()
                        .text("datetime", h.datetime)
                        .text("direction", h.direction)
                        .text("caller", h.caller)
                        .text("callee", h.callee)
                        .integer("duration", h.duration)
                        .text("state", h.state)
                        .integer("count", h.count)
                        .str());
  return JsonArrayText(items);
}

// Writes a single flat object, not an array. Only deleted, wexaresellernumber and
// wexacustomernumber are numbers; every other field, wexaLogo included, is written as a text
// member.
std::string DeviceBrandingJson(const ESPOCRM_DeviceBranding_Structure &b) {
  return JsonRecordWriter()
      .text("id", b.id)
      .text("name", b.name)
      .integer("deleted", b.deleted)
      .text("description", b.description)
      .text("createdAt", b.createdAt)
      .text("modifiedAt", b.modifiedAt)
      .text("wexapbxurl", b.wexapbxurl)
      .text("wexawebsiteurl", b.wexawebsiteurl)
      .text("wexahelpurl", b.wexahelpurl)
      .text("wexaimpressum", b.wexaimpressum)
      .text("wexaanwendungsname", b.wexaanwendungsname)
      .text("wexafarbehell", b.wexafarbehell)
      .text("wexafarbedunkel", b.wexafarbedunkel)
      .integer("wexaresellernumber", b.wexaresellernumber)
      .integer("wexacustomernumber", b.wexacustomernumber)
      .text("createdById", b.createdById)
      .text("createdByName", b.createdByName)
      .text("modifiedById", b.modifiedById)
      .text("modifiedByName", b.modifiedByName)
      .text("assignedUserId", b.assignedUserId)
      .text("assignedUserName", b.assignedUserName)
      .text("accountId", b.accountId)
      .text("accountName", b.accountName)
      .text("wexaLogoId", b.wexaLogoId)
      .text("wexaLogoName", b.wexaLogoName)
      .text("wexaLogo", b.wexaLogo)
      .str();
}

// The password is written as a plain text member beside pbx and username, so the reader of this
// text receives it exactly as it is stored.
std::string CredentialsJson(const Credentials_Structure &c) {
  return JsonRecordWriter().text("pbx", c.pbx).text("username", c.username).text("password", c.password).str();
}

// The same record pattern as the other list writers: one five-member object per extension,
// password included, in input order.
std::string ExtensionListJson(const std::vector<Extension_Structure> &extensions) {
  std::vector<std::string> items;
  for (const auto &e : extensions)
    items.push_back(JsonRecordWriter()
                        .text("domain", e.domain)
                        .text("account", e.account)
                        .text("extension", e.extension)
                        .text("password", e.password)
                        .text("transport", e.transport)
                        .str());
  return JsonArrayText(items);
}

}  // namespace portal
