// Device branding from the CRM's REST API.
#include "portal/device_branding.h"

#include <cctype>
#include <filesystem>

#include "core/encrypted_settings.h"
#include "core/log.h"
#include "core/main_settings.h"
#include "platform/deployment_settings.h"
#include "platform/private_file.h"
#include "portal/form_text.h"
#include "portal/header_fields.h"
#include "portal/portal_session.h"

namespace portal {

// Both numbers are sent as JSON strings; maxSize 1 and the deleted "false" condition limit the
// search to one live record.
std::string BrandingSearchExpression(const BrandingNumbers &n) {
  return "{\"maxSize\": 1, \"where\": [{\"type\": \"and\", \"value\": ["
         "{\"type\": \"equals\", \"attribute\": \"wexaresellernumber\", \"value\": \"" +
         std::to_string(n.resellerNumber) +
         "\"},{\"type\": \"equals\", \"attribute\": \"wexacustomernumber\", \"value\": \"" +
         std::to_string(n.customerNumber) +
         "\"},{\"type\": \"equals\", \"attribute\": \"deleted\", \"value\": \"false\"}]}]}";
}

// Each byte outside the kept set is encoded on its own: a blank becomes "%20", and "ä" (UTF-8 C3
// A4) becomes "%C3%A4".
std::string FileUrl(const std::string &path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

}  // namespace portal

namespace {

// The API key goes in a request header, not the query.
std::vector<std::string> crmHeaders(const std::string &apiKey) {
  return {"X-Api-Key: " + apiKey, "Content-Type: application/json"};
}

// "https://" in front of an address without a scheme, one trailing "/" removed; nullopt for an
// address with a scheme other than https.
std::optional<std::string> httpsPortalAddress(std::string address) {
  if (address.find("://") == std::string::npos) address = "https://" + address;
  if (address.rfind("https://", 0) != 0) return std::nullopt;
  if (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

// The record name becomes a file name: "a/b" gives "a_b.svg", "" gives "_.svg" and ".." gives
// "_...svg", so the name cannot reach outside the folder.
std::filesystem::path logoCacheFile(const std::string &name) {
  std::string file = name;
  for (auto &c : file)
    if (c == '/' || c == '\0') c = '_';
  if (file.empty() || file == "." || file == "..") file = "_" + file;
  // The folder is AppDataDir, or the ini file's folder when AppDataDir is empty.
  return std::filesystem::path(AppDataDir().empty() ? std::filesystem::path(IniFile()).parent_path().string()
                                                    : AppDataDir()) /
         (file + ".svg");
}

}  // namespace

int ESPOCRM_Get_DeviceBranding(const std::string &host, const std::string &apiKey, const BrandingNumbers &numbers,
                               ESPOCRM_Get_DeviceBranding_Res_Structure &result, bool *answered) {
  const std::string expression = portal::BrandingSearchExpression(numbers);
  WriteLog("ESPOCRM_Get_DeviceBranding " + expression);
  auto answer = portal::PortalRequest(portal::HttpsRequest::Method::Get,
                                      "https://" + host + "/api/v1/Wexadevicebrand?searchParams=" +
                                          portal::PercentEncodeQuery(expression),
                                      crmHeaders(apiKey));
  // A failed or non-200 request leaves result as it was, so a second call still holds the first
  // call's answer.
  if (!answer.ok() || answer.httpStatus != 200) {
    WriteLog("ESPOCRM_Get_DeviceBranding Status: " + std::to_string(answer.httpStatus));
  } else if (auto read = portal::ReadBrandingSearchAnswer(answer.body)) {
    result = std::move(*read);
    if (answered) *answered = true;
    WriteLog("ESPOCRM_Get_DeviceBranding " + std::to_string(result.total));
  }
  // The count comes from result.total whether or not this call refilled result.
  return result.total == 1 ? 1 : 0;
}

std::optional<std::string> ESPOCRM_Get_Image(const std::string &host, const std::string &apiKey, const std::string &id,
                                             const std::string &size) {
  // The query is appended straight to the host, with no "/" in between.
  const std::string url = "https://" + host + "?entryPoint=image&size=" + portal::PercentEncodeQuery(size) +
                          "&id=" + portal::PercentEncodeQuery(id);
  WriteLog("ESPOCRM_Get_Image Download URL " + url);
  auto answer = portal::PortalRequest(portal::HttpsRequest::Method::Get, url, crmHeaders(apiKey));
  if (!answer.ok()) {
    WriteLog("ESPOCRM_Get_Image Failed");
    return std::nullopt;
  }
  // The last header block is used, so headers of interim answers are skipped; with no Content-Type
  // the type is empty and the check below fails.
  std::string type = portal::HeaderFieldValue(portal::LastHeaderBlock(answer.headers), "Content-Type").value_or("");
  // Lower-cased so that the media-type match ignores case.
  for (auto &c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (answer.httpStatus != 200 || type.find("image/svg+xml") == std::string::npos ||
      answer.body.find("<svg") == std::string::npos) {
    WriteLog("ESPOCRM_Get_Image: no SVG logo in the answer");
    return std::nullopt;
  }
  return answer.body;
}

int LoadDeviceBranding(int64_t resellerNumber, int64_t customerNumber, ESPOCRM_DeviceBranding_Structure &branding) {
  const auto &deployment = platform::deploymentSettings();
  const std::string host = deployment.value("CrmHost");
  const std::string apiKey = deployment.value("CrmApiKey");
  BrandingNumbers numbers{resellerNumber, customerNumber};
  ESPOCRM_Get_DeviceBranding_Res_Structure result;
  // Each flag is set only when its search got a 200 answer that parsed as JSON.
  bool customerAnswered = false, resellerAnswered = false;
  int found = ESPOCRM_Get_DeviceBranding(host, apiKey, numbers, result, &customerAnswered);
  // On the second try the customer number is 0, which selects the reseller's own record.
  if (found == 0) {
    numbers.customerNumber = 0;
    found = ESPOCRM_Get_DeviceBranding(host, apiKey, numbers, result, &resellerAnswered);
  }
  // This also ensures that result.list.front() below has an element.
  if (found == 1 && result.list.empty()) found = 0;  // total 1 without a record: nothing to take

  if (found == 0) {
    // An answer without a record means this account has no branding of its own: the portal of
    // an earlier reseller's record must not stay. A CRM that could not be asked says nothing.
    const bool crmAnswered = customerAnswered && resellerAnswered;
    // With an invalid DefaultPortalUrl the address is cleared only when the CRM answered;
    // otherwise it stays, even if it is empty.
    if (crmAnswered || branding.wexapbxurl.empty()) {
      if (auto address = httpsPortalAddress(deployment.value("DefaultPortalUrl"))) branding.wexapbxurl = *address;
      else if (crmAnswered) branding.wexapbxurl.clear();
    }
    if (!crmAnswered) WriteLog("LoadDeviceBranding: the CRM could not be asked; the portal address stays");
  } else {
    // Kept so it can be restored when the record's address is not https.
    const std::string previousAddress = branding.wexapbxurl;
    // The whole record is replaced; wexaLogo from the record is cleared next and set only from a
    // logo that was written or is already cached.
    branding = result.list.front();
    const auto address = httpsPortalAddress(branding.wexapbxurl);
    if (!address) WriteLog("LoadDeviceBranding: the record's portal address is not https; kept the previous one");
    branding.wexapbxurl = address ? *address : previousAddress;

    const std::filesystem::path cache = logoCacheFile(branding.name);
    branding.wexaLogo.clear();
    if (auto logo = ESPOCRM_Get_Image(host, apiKey, branding.wexaLogoId, "large")) {
      // The file URL is set only after the new logo has been written.
      if (platform::replacePrivateFile(cache, *logo)) branding.wexaLogo = portal::FileUrl(cache.string());
      else WriteLog("LoadDeviceBranding: the logo could not be cached");
    } else if (auto cached = platform::readFileNoFollow(cache); cached && !cached->empty()) {
      branding.wexaLogo = portal::FileUrl(cache.string());
    }
    WriteLog("*DeviceBranding\\wexaLogo: " + branding.wexaLogo);
  }
  // pbx is written on every path, including when no record was found.
  const std::string pbx = branding.wexapbxurl;
  MainSettings.UpdateCredentials([&](Credentials_Structure &c) { c.pbx = pbx; });
  return found;
}
