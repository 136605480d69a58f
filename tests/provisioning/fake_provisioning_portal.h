// A fake provisioning portal on the recording HTTPS test server: login with a session cookie,
// home page, reseller, customer and extension lists, phone-account pages and logout, in the
// markup the tool reads; sessions can be expired and requests held back.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/https_test_server.h"

namespace testsupport {

struct FakeAccount {
  std::string id;
  std::string name;
  std::string passwordHtml;  // the password cell as the page shows it (entities included)
};

struct FakeExtension {
  std::string number;
  std::string name;
  std::string callGroupId;
  std::vector<FakeAccount> accounts;
};

struct FakeCustomer {
  std::string id;
  std::string name;  // as the page carries it (may hold "\u" escapes)
  std::vector<FakeExtension> extensions;
};

struct FakeReseller {
  std::string id;
  std::string name;
  std::vector<std::string> subResellers;  // ids of resellers below this one
  std::vector<FakeCustomer> customers;
};

class FakeProvisioningPortal {
 public:
  explicit FakeProvisioningPortal(const TestCertificateAuthority &ca);
  ~FakeProvisioningPortal();

  // Content; set before start().
  std::string user = "reseller";
  std::string password = "secret";
  std::string ownResellerId;
  std::map<std::string, FakeReseller> resellers;  // by id
  // The base address the tool reaches the portal by, for the redirects (a relay in front of
  // it); baseUrl() when empty.
  std::string publicBase;

  bool start();
  std::string baseUrl() const { return m_server.baseUrl(); }
  std::string knownBase() const { return publicBase.empty() ? baseUrl() : publicBase; }
  HttpsTestServer &server() { return m_server; }

  // Every session ends: later requests are redirected to the login page.
  void expireSessions();
  // Requests whose path starts with `prefix` (the login's too) wait until release() (or the
  // portal's end);
  // release() also ends the holding, so later requests pass.
  void hold(const std::string &prefix);
  void release();
  // Waits until at least `n` requests are held, bounded by `seconds`.
  bool waitForHeld(int n, int seconds = 60);
  // How many requests with exactly this path arrived.
  int count(const std::string &path) const;
  int loginCount() const;
  int logoutCount() const;

 private:
  using Handler = HttpsTestServer::Handler;
  Handler guarded(Handler page);  // hold, then the session check
  bool sessionValid(const httplib::Request &req) const;
  void waitIfHeld(const std::string &path);

  mutable std::mutex m_mutex;  // guards the fields below
  std::condition_variable m_changed;
  std::set<std::string> m_sessions;
  std::set<std::string> m_held;
  int m_heldNow = 0;
  int m_nextSession = 1;
  bool m_ending = false;
  // Last, so that it stops serving before the fields its handlers use go.
  HttpsTestServer m_server;
};

}  // namespace testsupport

namespace testsupport {

// The portal most tests use: own reseller 12 ("Kalmi Reseller") with reseller 123
// ("Fox &amp; Co" on the page) below it; 12 has customer 5001 "Acme GmbH" with extension 201
// ("Front desk") holding account "acme201" (password "p&amp;ss&#33;w" on the page, "p&ss!w"
// decoded), and customer 5002 "Empty Ltd" without extensions; 123 has customer 6001
// "Beta \u00c4G" with extension 301 holding accounts "beta301" and "beta301b" (whose password
// cell is empty).
void FillSamplePortal(FakeProvisioningPortal &portal);

}  // namespace testsupport
