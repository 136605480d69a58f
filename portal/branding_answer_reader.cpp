// Reader of the CRM's answer to a branding search.
#include "core/text_encoding.h"
#include "portal/json_values.h"
#include "portal/page_readers.h"

namespace portal {
namespace {

// A member of `o` whose name equals `name` without regard to (ASCII) case.
const nlohmann::json *member(const nlohmann::json &o, std::string_view name) {
  // Returns null for anything that is not an object, so callers may pass any JSON value; when two
  // keys differ only by case, the first one in iteration order wins.
  if (!o.is_object()) return nullptr;
  const std::string wanted = FoldCase(name);
  for (auto it = o.begin(); it != o.end(); ++it)
    if (FoldCase(it.key()) == wanted) return &it.value();
  return nullptr;
}

// A missing member reaches JsonTextOf as a null pointer, since member returns nullptr for it.
std::string text(const nlohmann::json &o, std::string_view name) { return JsonTextOf(member(o, name)); }

int64_t integer(const nlohmann::json &o, std::string_view name) { return JsonIntegerOf(member(o, name)); }

// Each field is taken from the member of the same name, whatever its case; wexaLogo is not read
// here and stays empty for LoadDeviceBranding to fill.
ESPOCRM_DeviceBranding_Structure brandingOf(const nlohmann::json &o) {
  ESPOCRM_DeviceBranding_Structure b;
  b.id = text(o, "id");
  b.name = text(o, "name");
  b.deleted = integer(o, "deleted");
  b.description = text(o, "description");
  b.createdAt = text(o, "createdAt");
  b.modifiedAt = text(o, "modifiedAt");
  b.wexapbxurl = text(o, "wexapbxurl");
  b.wexawebsiteurl = text(o, "wexawebsiteurl");
  b.wexahelpurl = text(o, "wexahelpurl");
  b.wexaimpressum = text(o, "wexaimpressum");
  b.wexaanwendungsname = text(o, "wexaanwendungsname");
  b.wexafarbehell = text(o, "wexafarbehell");
  b.wexafarbedunkel = text(o, "wexafarbedunkel");
  b.wexaresellernumber = integer(o, "wexaresellernumber");
  b.wexacustomernumber = integer(o, "wexacustomernumber");
  b.createdById = text(o, "createdById");
  b.createdByName = text(o, "createdByName");
  b.modifiedById = text(o, "modifiedById");
  b.modifiedByName = text(o, "modifiedByName");
  b.assignedUserId = text(o, "assignedUserId");
  b.assignedUserName = text(o, "assignedUserName");
  b.accountId = text(o, "accountId");
  b.accountName = text(o, "accountName");
  b.wexaLogoId = text(o, "wexaLogoId");
  b.wexaLogoName = text(o, "wexaLogoName");
  return b;
}

}  // namespace

std::optional<BrandingSearchAnswer> ReadBrandingSearchAnswer(std::string_view body) {
  // Parsing with exceptions turned off yields a discarded value instead of throwing, so malformed
  // text becomes nullopt.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  BrandingSearchAnswer answer;
  // Valid JSON that is not an object still gives a default answer rather than nullopt, and
  // ESPOCRM_Get_DeviceBranding counts that as the CRM having answered.
  if (!json.is_object()) return answer;
  answer.total = integer(json, "total");
  // A "list" that is not an array, and entries that are not objects, are skipped without notice,
  // so list.size() need not match total.
  if (const auto *list = member(json, "list"); list && list->is_array())
    for (const auto &entry : *list)
      if (entry.is_object()) answer.list.push_back(brandingOf(entry));
  return answer;
}

}  // namespace portal
