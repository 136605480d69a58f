// A fake provisioning portal for the tool's tests.
#include "provisioning/fake_provisioning_portal.h"

#include <chrono>

namespace testsupport {

namespace {

// Wraps a fragment in a minimal HTML document; every page the fake serves, including redirect and
// error bodies, goes through it.
std::string pageOf(const std::string &body) { return "<!DOCTYPE html><html><body>\n" + body + "\n</body></html>\n"; }

}  // namespace

// Only builds the recording server on the given CA; no route exists and nothing listens until
// start() registers them.
FakeProvisioningPortal::FakeProvisioningPortal(const TestCertificateAuthority &ca) : m_server(ca) {}

// Setting m_ending under the lock and then waking every waiter lets handlers parked in waitIfHeld
// return even without release(), before the server member, declared last and so destroyed first,
// is torn down.
FakeProvisioningPortal::~FakeProvisioningPortal() {
  {
    std::lock_guard lock(m_mutex);
    m_ending = true;
  }
  m_changed.notify_all();
}

// The header must begin with "sessionid=", and everything after it, to the end of the header, is
// taken as the id. A Cookie header with further cookies after the session never matches.
// "sessionid=anonymous" never passes, since login only issues ids of the form s<n>x7.
bool FakeProvisioningPortal::sessionValid(const httplib::Request &req) const {
  const std::string cookie = req.get_header_value("Cookie");
  const std::string prefix = "sessionid=";
  if (cookie.rfind(prefix, 0) != 0) return false;
  std::lock_guard lock(m_mutex);
  return m_sessions.count(cookie.substr(prefix.size())) > 0;
}

// Blocks the calling handler thread while any held prefix starts the path; m_heldNow counts the
// threads parked here, and the notify after raising it wakes waitForHeld.
void FakeProvisioningPortal::waitIfHeld(const std::string &path) {
  std::unique_lock lock(m_mutex);
  auto held = [&] {
    for (const std::string &prefix : m_held)
      if (path.rfind(prefix, 0) == 0) return true;
    return false;
  };
  if (!held()) return;
  ++m_heldNow;
  m_changed.notify_all();
  // The predicate rechecks the prefixes, so only release() clearing m_held or the destructor
  // setting m_ending lets the thread go; hold() adding a prefix sends no notification.
  m_changed.wait(lock, [&] { return m_ending || !held(); });
  --m_heldNow;
}

// Hold first, session check second: a request held across expireSessions() is judged by the
// sessions as they stand after release, not as they stood when it arrived.
FakeProvisioningPortal::Handler FakeProvisioningPortal::guarded(Handler page) {
  return [this, page](const httplib::Request &req, httplib::Response &res) {
    waitIfHeld(req.path);
    if (!sessionValid(req)) {
      // What an ended session gets: a redirect to the login page, which the tool does not follow.
      res.status = 302;
      // next= carries the requested path: a stale /home/ request gets Location
      // <base>/users/login/?next=/home/.
      res.set_header("Location", knownBase() + "/users/login/?next=" + req.path);
      res.set_content(pageOf("<p>Redirecting</p>"), "text/html; charset=utf-8");
      return;
    }
    page(req, res);
  };
}

bool FakeProvisioningPortal::start() {
  // The login page GET hands out a CSRF cookie and the anonymous session, which the tool has to
  // send back with the form.
  m_server.get("/users/login/", [this](const httplib::Request &req, httplib::Response &res) {
    waitIfHeld(req.path);
    res.set_header("Set-Cookie", "csrftoken=abc123; Path=/");
    res.set_header("Set-Cookie", "sessionid=anonymous; Path=/; HttpOnly");
    res.set_content(pageOf("<form method=\"post\"><input name=\"username\"><input name=\"password\"></form>"),
                    "text/html; charset=utf-8");
  });
  // A login succeeds only with matching user and password and a Cookie header that is exactly
  // "sessionid=anonymous", so a client that skipped the GET or adds other cookies is refused.
  m_server.post("/users/login/", [this](const httplib::Request &req, httplib::Response &res) {
    waitIfHeld(req.path);
    if (req.get_param_value("username") == user && req.get_param_value("password") == password &&
        req.get_header_value("Cookie") == "sessionid=anonymous") {
      std::string id;
      {
        std::lock_guard lock(m_mutex);
        // The first login gets "s1x7", the second "s2x7"; each successful login adds a session and
        // earlier ones stay valid.
        id = "s" + std::to_string(m_nextSession++) + "x7";
        m_sessions.insert(id);
      }
      // The 302 to /home/ is the only sign of success; a failed login answers 200 with the error
      // paragraph and resets the anonymous cookie.
      res.status = 302;
      res.set_header("Set-Cookie", "sessionid=" + id + "; Path=/; HttpOnly");
      res.set_header("Location", knownBase() + "/home/");
      return;
    }
    res.set_header("Set-Cookie", "sessionid=anonymous; Path=/; HttpOnly");
    res.set_content(pageOf("<p class=\"error\">Please enter a correct username and password.</p>"),
                    "text/html; charset=utf-8");
  });
  // The one link after "Select reseller" names ownResellerId, which the home-page reader takes as
  // the user's own reseller.
  m_server.get("/home/", guarded([this](const httplib::Request &, httplib::Response &res) {
    res.set_content(pageOf("<nav><a href=\"/home/\">Home</a></nav>\n<div>Select reseller: <a href=\"/reseller/reseller/" +
                           ownResellerId + "/\">mine</a></div>"),
                    "text/html; charset=utf-8");
  }));
  // Lists only the direct sub-resellers of the id in the path; listed ids without an entry in
  // resellers are skipped, and an unknown reseller gets an empty table with status 200.
  m_server.get(R"(/reseller/reseller/reseller/([^/]+)/)",
               guarded([this](const httplib::Request &req, httplib::Response &res) {
                 std::string rows;
                 auto it = resellers.find(req.matches[1]);
                 if (it != resellers.end()) {
                   for (const std::string &sub : it->second.subResellers) {
                     auto s = resellers.find(sub);
                     if (s == resellers.end()) continue;
                     rows += "<tr><td><a href=\"/reseller/reseller/" + sub + "/\">" + s->second.name + "</a></td></tr>\n";
                   }
                 }
                 res.set_content(pageOf("<table class=\"resellers\">\n" + rows + "</table>"), "text/html; charset=utf-8");
               }));
  // An unknown id still answers 200 with an empty Name cell; the Id cell echoes the path segment.
  m_server.get(R"(/reseller/reseller/([^/]+)/)", guarded([this](const httplib::Request &req, httplib::Response &res) {
                 auto it = resellers.find(req.matches[1]);
                 const std::string name = it == resellers.end() ? std::string() : it->second.name;
                 res.set_content(pageOf("<table><tr><th>Id:</th><td>" + std::string(req.matches[1]) +
                                        "</td></tr><tr><th>Name:</th><td>" + name + "</td></tr></table>"),
                                 "text/html; charset=utf-8");
               }));
  m_server.get(R"(/customer/customer/reseller/([^/]+)/)",
               guarded([this](const httplib::Request &req, httplib::Response &res) {
                 // The portal lists the customers of the reseller and of the resellers below it,
                 // each row with its own reseller's link.
                 std::string rows;
                 // One level down only: the path's reseller plus its direct sub-resellers. For
                 // reseller 12 in the sample this gives rows for 5001, 5002 and 6001, the last
                 // linked to reseller 123, so readers must filter by that link.
                 std::vector<std::string> ids = {req.matches[1]};
                 if (auto it = resellers.find(req.matches[1]); it != resellers.end())
                   ids.insert(ids.end(), it->second.subResellers.begin(), it->second.subResellers.end());
                 for (const std::string &rid : ids) {
                   auto r = resellers.find(rid);
                   if (r == resellers.end()) continue;
                   for (const FakeCustomer &c : r->second.customers)
                     rows += "<tr><td><a href=\"/reseller/reseller/" + rid + "/\">" + r->second.name +
                             "</a></td><td><a href=\"/customer/customer/" + c.id + "/\" data-display=\"" + c.name +
                             "\">" + c.name + "</a></td></tr>\n";
                 }
                 res.set_content(pageOf("<table class=\"customers\">\n" + rows + "</table>"), "text/html; charset=utf-8");
               }));
  m_server.get(R"(/customer/customer/([^/]+)/load/extensions/)",
               guarded([this](const httplib::Request &req, httplib::Response &res) {
                 std::string rows;
                 // Searches every reseller for the customer id in the path; an unknown id gives an
                 // empty table, not an error.
                 for (const auto &[rid, r] : resellers) {
                   for (const FakeCustomer &c : r.customers) {
                     if (c.id != req.matches[1]) continue;
                     for (const FakeExtension &e : c.extensions) {
                       std::string accounts;
                       for (const FakeAccount &a : e.accounts)
                         accounts += "<a href=\"/account/phoneaccount/" + a.id + "/\">" + a.name + "</a><br>";
                       rows += "<tr><td><a href='#' onclick=\"toggleRow(this)\">+</a> <a href=\"/account/callgroup/" +
                               e.callGroupId + "/\">" + e.number + "</a></td><td>" + e.name + "</td><td>" + accounts +
                               "</td></tr>\n";
                     }
                   }
                 }
                 res.set_content(pageOf("<table class=\"extensions\">\n" + rows + "</table>"), "text/html; charset=utf-8");
               }));
  m_server.get(R"(/account/phoneaccount/([^/]+)/)", guarded([this](const httplib::Request &req, httplib::Response &res) {
                 std::string cell;
                 bool found = false;
                 // Walks the whole tree without stopping, so if two accounts shared an id, the
                 // last one's cell would be served.
                 for (const auto &[rid, r] : resellers)
                   for (const FakeCustomer &c : r.customers)
                     for (const FakeExtension &e : c.extensions)
                       for (const FakeAccount &a : e.accounts)
                         if (a.id == req.matches[1]) {
                           // The cell goes out unchanged, entities and all; decoding is the tool's
                           // job.
                           cell = a.passwordHtml;
                           found = true;
                         }
                 // Unlike the list pages, an unknown account answers 404.
                 if (!found) {
                   res.status = 404;
                   res.set_content(pageOf("<p>Not found</p>"), "text/html; charset=utf-8");
                   return;
                 }
                 res.set_content(pageOf("<table><tr><th>Name</th><td>x</td></tr><tr><th>Password</th><td>" + cell +
                                        "</td></tr></table>"),
                                 "text/html; charset=utf-8");
               }));
  // Not session-checked: it erases the id after "sessionid=" (10 characters) when present, and
  // always redirects to the login page without a body.
  m_server.get("/admin/logout/", [this](const httplib::Request &req, httplib::Response &res) {
    const std::string cookie = req.get_header_value("Cookie");
    if (cookie.rfind("sessionid=", 0) == 0) {
      std::lock_guard lock(m_mutex);
      m_sessions.erase(cookie.substr(10));
    }
    res.status = 302;
    res.set_header("Location", knownBase() + "/users/login/");
  });
  // Every route is registered before the server starts; the result is whatever the server's start
  // reports.
  return m_server.start();
}

// Clears every issued id, so each guarded page then gets the login redirect until a new login
// succeeds.
void FakeProvisioningPortal::expireSessions() {
  std::lock_guard lock(m_mutex);
  m_sessions.clear();
}

// Affects only requests that reach waitIfHeld after this call; requests already past it run on.
void FakeProvisioningPortal::hold(const std::string &prefix) {
  std::lock_guard lock(m_mutex);
  m_held.insert(prefix);
}

// Drops every prefix at once, then wakes all parked handlers, which recheck and return because
// nothing is held any more.
void FakeProvisioningPortal::release() {
  {
    std::lock_guard lock(m_mutex);
    m_held.clear();
  }
  m_changed.notify_all();
}

// Returns false if fewer than n handlers are parked when time runs out. m_heldNow falls again as
// held threads leave, so a count reached and lost before this wait starts is not seen.
bool FakeProvisioningPortal::waitForHeld(int n, int seconds) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_heldNow >= n; });
}

// The const_cast lets this const method call requests() on the member; a match needs the exact
// path, without the query, and any method counts.
int FakeProvisioningPortal::count(const std::string &path) const {
  int n = 0;
  for (const RecordedRequest &r : const_cast<HttpsTestServer &>(m_server).requests())
    if (r.path == path) ++n;
  return n;
}

// Counts only the form POSTs, so each login attempt counts once whatever its outcome, and GETs of
// the login page do not count.
int FakeProvisioningPortal::loginCount() const {
  int n = 0;
  for (const RecordedRequest &r : const_cast<HttpsTestServer &>(m_server).requests())
    if (r.path == "/users/login/" && r.method == "POST") ++n;
  return n;
}

int FakeProvisioningPortal::logoutCount() const { return count("/admin/logout/"); }

}  // namespace testsupport

namespace testsupport {

void FillSamplePortal(FakeProvisioningPortal &portal) {
  // The home page advertises this id, so it must be a key in resellers.
  portal.ownResellerId = "12";
  FakeReseller own{"12", "Kalmi Reseller", {"123"}, {}};
  own.customers.push_back(
      {"5001", "Acme GmbH", {{"201", "Front desk", "g201", {{"a201", "acme201", "p&amp;ss&#33;w"}}}}});
  own.customers.push_back({"5002", "Empty Ltd", {}});
  FakeReseller sub{"123", "Fox &amp; Co", {}, {}};
  // The name holds a literal backslash-u escape, not UTF-8; the client test expects it read as
  // "Beta " plus the UTF-8 bytes C3 84 and "G".
  sub.customers.push_back({"6001",
                           "Beta \\u00c4G",
                           {{"301", "", "g301", {{"b301", "beta301", "beta-pw"}, {"b302", "beta301b", ""}}}}});
  // The keys repeat the ids inside each FakeReseller; the handlers look entries up by key only.
  portal.resellers = {{"12", own}, {"123", sub}};
}

}  // namespace testsupport
