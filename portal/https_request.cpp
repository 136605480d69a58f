// HTTPS requests on libcurl: verified TLS, https only, time-outs, no signals, stop flag.
#include "portal/https_request.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <mutex>

#include "platform/deployment_settings.h"

namespace portal {
namespace {

void globalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpsOptions *options = nullptr;
  std::string headers;
  std::string body;
  bool tooLarge = false;
};

bool fits(Transfer &t, std::size_t more) {
  if (t.headers.size() + t.body.size() + more > t.options->maxResponseBytes) {
    t.tooLarge = true;
    return false;
  }
  return true;
}

size_t onBody(char *data, size_t size, size_t count, void *user) {
  auto &t = *static_cast<Transfer *>(user);
  const size_t n = size * count;
  if (!fits(t, n)) return 0;  // makes libcurl end the transfer with a write error
  t.body.append(data, n);
  return n;
}

size_t onHeader(char *data, size_t size, size_t count, void *user) {
  auto &t = *static_cast<Transfer *>(user);
  const size_t n = size * count;
  if (!fits(t, n)) return 0;
  t.headers.append(data, n);
  return n;
}

int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto &t = *static_cast<Transfer *>(user);
  return (t.options->stop && t.options->stop->load()) ? 1 : 0;
}

// Adds the certificates of a PEM file to the trust store libcurl has already loaded with the
// system's authorities. A file that cannot be read fails the request rather than trusting less
// than the deployment asked for silently.
CURLcode addExtraAuthorities(CURL *, void *sslctx, void *user) {
  const auto *file = static_cast<const std::string *>(user);
  FILE *f = std::fopen(file->c_str(), "r");
  if (!f) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(sslctx));
  int added = 0;
  while (X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  std::fclose(f);
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Runs the transfer on `multi`, looking at the stop flag at least every 50 ms: a stalled peer
// leaves curl_easy_perform asleep for up to a second between its progress calls, too long for
// a quit that is to be prompt. Removing the handle drops an unfinished transfer's connection.
CURLcode performWatchingStop(CURL *curl, CURLM *multi, const std::atomic<bool> *stop) {
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_FAILED_INIT;
  bool done = false;
  int running = 1;
  while (!done && running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
        result = message->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (stop && stop->load()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  curl_multi_remove_handle(multi, curl);
  return result;
}

bool startsWithHttps(const std::string &url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  for (auto &c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

}  // namespace

HttpsConnection::HttpsConnection(HttpsOptions options) : m_options(std::move(options)) {
  globalInitOnce();
  if (!m_options.extraCaBundle) m_options.extraCaBundle = platform::deploymentSettings().value("ExtraCaBundle");
}

HttpsConnection::~HttpsConnection() {
  if (m_handle) curl_easy_cleanup(static_cast<CURL *>(m_handle));
  if (m_multi) curl_multi_cleanup(static_cast<CURLM *>(m_multi));
}

HttpsResponse HttpsConnection::perform(const HttpsRequest &request) {
  HttpsResponse response;
  if (!startsWithHttps(request.url)) {
    response.status = HttpsStatus::BadUrl;
    response.error = "not an https address";
    return response;
  }
  for (const auto &line : request.headerLines) {
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      response.status = HttpsStatus::BadRequest;
      response.error = "a header line holds a line break";
      return response;
    }
  }
  if (!m_handle) m_handle = curl_easy_init();
  if (!m_multi) m_multi = curl_multi_init();
  CURL *curl = static_cast<CURL *>(m_handle);
  if (!curl || !m_multi) {
    response.error = "no transfer handle";
    return response;
  }
  // Keeps the handle's connection cache, drops every option of the previous request.
  curl_easy_reset(curl);

  Transfer transfer;
  transfer.options = &m_options;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_slist *headerList = nullptr;
  for (const auto &line : request.headerLines) headerList = curl_slist_append(headerList, line.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // HTTP/1.1 even where the server offers HTTP/2: the readers of the header text (and the order
  // of the request's header lines) are made for it.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, m_options.maxRedirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!m_options.extraCaBundle->empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, addExtraAuthorities);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &*m_options.extraCaBundle);
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A name lookup runs on a resolver thread that cannot be interrupted while the DNS server
  // stays silent; without this, ending the transfer (stop flag, time-out, clean-up) waits for
  // that thread. With it the thread is left to finish on its own and the request ends at once.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.totalTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, m_options.userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (request.method == HttpsRequest::Method::Post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  }

  const CURLcode rc = performWatchingStop(curl, static_cast<CURLM *>(m_multi), m_options.stop);
  curl_slist_free_all(headerList);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.httpStatus);

  if (rc == CURLE_OK) {
    response.status = HttpsStatus::Ok;
    response.headers = std::move(transfer.headers);
    response.body = std::move(transfer.body);
    return response;
  }
  if (transfer.tooLarge) response.status = HttpsStatus::TooLarge;
  else if (rc == CURLE_OPERATION_TIMEDOUT) response.status = HttpsStatus::TimedOut;
  else if (rc == CURLE_ABORTED_BY_CALLBACK) response.status = HttpsStatus::Aborted;
  else if (rc == CURLE_UNSUPPORTED_PROTOCOL) response.status = HttpsStatus::BadUrl;
  else response.status = HttpsStatus::Network;
  response.error = errorText[0] ? errorText : curl_easy_strerror(rc);
  return response;
}

HttpsResponse performHttps(const HttpsRequest &request, const HttpsOptions &options) {
  HttpsConnection connection(options);
  return connection.perform(request);
}

}  // namespace portal
