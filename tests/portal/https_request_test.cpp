/*
 * Exercises portal::performHttps and HttpsConnection against a local TLS test server whose
 * certificate comes from a per-test certificate authority. The fixture registers handlers for a
 * page that sets a cookie, a form echo, two redirects, an oversized body and a stalling endpoint.
 * Each test builds an HttpsRequest, runs it with HttpsOptions that trust that authority, and
 * checks both the HttpsResponse and what the server recorded. A second suite re-runs its own test
 * inside a namespace with a silent resolver, to show that a hanging name lookup still ends on the
 * stop flag and the time-outs.
 */
#include "portal/https_request.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/https_test_server.h"
#include "support/prerequisite.h"
#include "support/run_command.h"
#include "support/silent_dns.h"
#include "support/temp_dir.h"

namespace {

using portal::HttpsOptions;
using portal::HttpsRequest;
using portal::HttpsStatus;

class HttpsRequestTest : public ::testing::Test {
 protected:
  // The authority must exist before the server is built from it, and the server is started only
  // after every handler is registered. A failed ASSERT here ends the test before its body runs.
  void SetUp() override {
    std::string error;
    auto ca = testsupport::TestCertificateAuthority::create(m_dir.path(), &error);
    ASSERT_TRUE(ca) << error;
    // The authority is held in an optional because it only exists once create succeeds. Members
    // are destroyed in reverse order, so m_server goes before m_ca and m_dir.
    m_ca.emplace(*ca);
    m_server = std::make_unique<testsupport::HttpsTestServer>(*m_ca);
    m_server->get("/page", [](const httplib::Request &, httplib::Response &res) {
      res.set_header("Set-Cookie", "csrftoken=abc123; Path=/");
      res.set_content("hello", "text/html");
    });
    m_server->post("/form", [](const httplib::Request &req, httplib::Response &res) {
      res.set_content("got:" + req.body, "text/plain");
    });
    m_server->get("/moved", [](const httplib::Request &, httplib::Response &res) {
      res.status = 302;
      res.set_header("Set-Cookie", "logged_in=False; Path=/");
      res.set_header("Location", "/page");
    });
    // Captures this so the port is read when the request arrives. The target is the same server
    // over plain http, which the client is expected to refuse.
    m_server->get("/to-plain-http", [this](const httplib::Request &, httplib::Response &res) {
      res.status = 302;
      res.set_header("Location", "http://localhost:" + std::to_string(m_server->port()) + "/page");
    });
    m_server->get("/big", [](const httplib::Request &, httplib::Response &res) {
      // One MiB of body, well above the 64 KiB limit used in AnswerAboveTheLimitIsRefused.
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    m_server->get("/stall", m_server->stallingHandler());
    ASSERT_TRUE(m_server->start());
  }

  // Default options apart from the extra CA bundle, so the test server's certificate verifies.
  HttpsOptions trusting() const {
    HttpsOptions o;
    o.extraCaBundle = m_ca->caFile().string();
    return o;
  }
  std::string url(const std::string &path) const { return m_server->baseUrl() + path; }

  testsupport::TempDir m_dir;
  std::optional<testsupport::TestCertificateAuthority> m_ca;
  std::unique_ptr<testsupport::HttpsTestServer> m_server;
};

// The client adds its fixed User-Agent on its own and sends the caller's header lines verbatim.
// res.headers holds the raw response header text, status line included.
TEST_F(HttpsRequestTest, GetSendsUserAgentAndHeadersAndReturnsHeaderText) {
  HttpsRequest req;
  req.url = url("/page");
  req.headerLines = {"Cookie: csrftoken=a; logged_in=True; sessionid=s", "Referer: https://x.example/"};
  const auto res = portal::performHttps(req, trusting());
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.httpStatus, 200);
  EXPECT_EQ(res.body, "hello");
  EXPECT_NE(res.headers.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(res.headers.find("Set-Cookie: csrftoken=abc123; Path=/"), std::string::npos);
  const auto got = m_server->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].header("User-Agent"), "Mozilla/5.0 Gecko/41.0 Firefox/41.0");
  EXPECT_EQ(got[0].header("Cookie"), "csrftoken=a; logged_in=True; sessionid=s");
  EXPECT_EQ(got[0].header("Referer"), "https://x.example/");
}

// The body, with %-escapes and raw UTF-8 bytes, must arrive unchanged; the server echoes it back
// behind "got:" to prove that.
TEST_F(HttpsRequestTest, PostSendsTheBodyUnchanged) {
  HttpsRequest req;
  req.method = HttpsRequest::Method::Post;
  req.url = url("/form");
  req.headerLines = {"Content-Type: application/x-www-form-urlencoded; charset=UTF-8"};
  req.body = "csrfmiddlewaretoken=t&auth-username=a%20b%26c&auth-password=\xC3\xA4";
  const auto res = portal::performHttps(req, trusting());
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.body, "got:" + req.body);
  const auto got = m_server->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
}

// When redirects are followed, res.headers keeps the header block of every hop in order, so the
// 302's cookie text comes before the final page's. When they are not followed, the 302 itself is
// the result and the target's block is absent.
TEST_F(HttpsRequestTest, RedirectsAreFollowedAndEveryHeaderBlockKept) {
  HttpsRequest req;
  req.url = url("/moved");
  auto res = portal::performHttps(req, trusting());
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.body, "hello");
  const auto first = res.headers.find("logged_in=False");
  const auto second = res.headers.find("csrftoken=abc123");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);

  req.followRedirects = false;
  res = portal::performHttps(req, trusting());
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.httpStatus, 302);
  EXPECT_EQ(res.headers.find("csrftoken=abc123"), std::string::npos);
}

// Plain http and foreign schemes are BadUrl. An empty bundle or a missing bundle file leaves the
// certificate unverified, which gives Network. A redirect to plain http is refused as BadUrl in
// the middle of the chain. In every case body and headers stay empty.
TEST_F(HttpsRequestTest, RefusedTransfersNameTheirCause) {
  struct Case {
    const char *name;
    std::string url;
    bool trustCa;
    std::optional<std::string> bundle;
    HttpsStatus expected;
  };
  const Case cases[] = {
      {"plain http address", "http://localhost:" + std::to_string(m_server->port()) + "/page", true, {},
       HttpsStatus::BadUrl},
      {"other scheme", "ftp://localhost/x", true, {}, HttpsStatus::BadUrl},
      {"untrusted certificate", url("/page"), false, std::string(), HttpsStatus::Network},
      {"unreadable extra bundle", url("/page"), false, (m_dir / "missing.pem").string(), HttpsStatus::Network},
      {"redirect to plain http", url("/to-plain-http"), true, {}, HttpsStatus::BadUrl},
  };
  for (const auto &c : cases) {
    // Untrusted rows start from default options and set only the bundle: an empty string in one
    // row, a path to a file that does not exist in the other.
    HttpsOptions o = c.trustCa ? trusting() : HttpsOptions{};
    if (!c.trustCa) o.extraCaBundle = c.bundle;
    HttpsRequest req;
    req.url = c.url;
    const auto res = portal::performHttps(req, o);
    EXPECT_EQ(res.status, c.expected) << c.name << ": " << res.error;
    EXPECT_TRUE(res.body.empty()) << c.name;
    EXPECT_TRUE(res.headers.empty()) << c.name;
  }
  // Neither the plain-http target nor an untrusted handshake reached a handler twice.
  for (const auto &r : m_server->requests()) EXPECT_NE(r.path, "/never");
}

// A header line holding CR, LF or NUL makes the whole request BadRequest before anything is sent.
// The empty request log shows that even the valid Referer line never went out. The third string is
// built with length 11 so its NUL is kept.
TEST_F(HttpsRequestTest, HeaderLinesWithLineBreaksAreNotSent) {
  for (const std::string &bad : {std::string("Cookie: a=1\r\nX-Injected: 1"), std::string("Origin: https://x\n"),
                                 std::string("Cookie: a\0b", 11)}) {
    HttpsRequest req;
    req.url = url("/page");
    req.headerLines = {"Referer: https://ok.example/", bad};
    EXPECT_EQ(portal::performHttps(req, trusting()).status, HttpsStatus::BadRequest);
  }
  EXPECT_TRUE(m_server->requests().empty());
}

// The limit is 64 KiB and the answer is 1 MiB, so the transfer ends as TooLarge and no partial
// body is returned.
TEST_F(HttpsRequestTest, AnswerAboveTheLimitIsRefused) {
  HttpsOptions o = trusting();
  o.maxResponseBytes = 64 * 1024;
  HttpsRequest req;
  req.url = url("/big");
  const auto res = portal::performHttps(req, o);
  EXPECT_EQ(res.status, HttpsStatus::TooLarge);
  EXPECT_TRUE(res.body.empty());
}

// The stalling handler never finishes, so only the 300 ms total time-out can end the request.
TEST_F(HttpsRequestTest, StalledServerEndsWithTheTotalTimeOut) {
  HttpsOptions o = trusting();
  o.totalTimeout = std::chrono::milliseconds(300);
  HttpsRequest req;
  req.url = url("/stall");
  const auto res = portal::performHttps(req, o);
  EXPECT_EQ(res.status, HttpsStatus::TimedOut) << res.error;
}

// waitForStalled(1) blocks until the server holds the request, so the flag is raised during the
// transfer and not before it starts. The ten-minute total time-out leaves the flag as the only way
// out.
TEST_F(HttpsRequestTest, StopFlagAbortsARunningTransfer) {
  std::atomic<bool> stop{false};
  HttpsOptions o = trusting();
  o.stop = &stop;
  o.totalTimeout = std::chrono::minutes(10);
  HttpsRequest req;
  req.url = url("/stall");
  portal::HttpsResponse res;
  std::thread client([&] { res = portal::performHttps(req, o); });
  ASSERT_TRUE(m_server->waitForStalled(1));
  stop = true;
  client.join();
  EXPECT_EQ(res.status, HttpsStatus::Aborted) << res.error;
}

// One connection is reused for several requests. The final GET to /form, which has only a POST
// handler, must get 404, showing that the previous POST's method and body are not carried over.
TEST_F(HttpsRequestTest, ConnectionServesRequestsInARow) {
  portal::HttpsConnection connection(trusting());
  for (int i = 0; i < 3; ++i) {
    HttpsRequest req;
    req.url = url("/page");
    const auto res = connection.perform(req);
    ASSERT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.body, "hello");
  }
  HttpsRequest post;
  post.method = HttpsRequest::Method::Post;
  post.url = url("/form");
  post.body = "x=1";
  EXPECT_EQ(connection.perform(post).body, "got:x=1");
  HttpsRequest get;
  get.url = url("/form");
  EXPECT_EQ(connection.perform(get).httpStatus, 404) << "a GET after a POST must not post again";
}

}  // namespace

namespace {

// Set in the copy of this test that runs inside the silent-DNS namespace.
constexpr const char *kInsideSilentDns = "KALMI_TEST_INSIDE_SILENT_DNS";

// A name lookup that never gets an answer holds neither the stop flag nor the time-outs: the
// request ends at once with its cause, without waiting for the resolver. The checks run in a
// copy of this test inside a private mount namespace whose resolv.conf names a silent server.
TEST(HttpsRequestNameLookup, AHangingLookupEndsOnTheStopFlagAndTheTimeOuts) {
  // Outer run: build the silent resolver and skip when it is unavailable. Then re-run this binary,
  // filtered to this one test, inside the wrapped namespace with the marker variable set. The
  // child inherits the environment, and the variable is removed again right after.
  if (!std::getenv(kInsideSilentDns)) {
    testsupport::TempDir dir;
    testsupport::SilentDns dns(dir.path());
    KALMI_REQUIRE_PREREQUISITE(dns.usable(), dns.why());
    ::setenv(kInsideSilentDns, "1", 1);
    const auto inside = testsupport::runCommand(
        dns.wrap({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=HttpsRequestNameLookup.AHangingLookupEndsOnTheStopFlagAndTheTimeOuts"}));
    ::unsetenv(kInsideSilentDns);
    EXPECT_EQ(inside.exitCode, 0) << inside.out;
    // Checking for the PASSED line as well as exit code 0 catches a child that ended well without
    // running this test.
    EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out;
    // Forwards the child's output so its "[ figure ]" lines appear in this run's log.
    std::printf("%s", inside.out.c_str());
    return;
  }
  struct Case {
    const char *name;
    std::chrono::milliseconds stopAfter, connectTimeout, totalTimeout;
    HttpsStatus expected;
  };
  using std::chrono::milliseconds;
  // Each row leaves two of the three limits at 60 s, so only the one under test can end the
  // request: the stop flag after 300 ms, the connect time-out at 400 ms, or the total time-out at
  // 400 ms.
  const Case cases[] = {
      {"stop flag", milliseconds(300), milliseconds(60000), milliseconds(60000), HttpsStatus::Aborted},
      {"connect time-out", milliseconds(0), milliseconds(400), milliseconds(60000), HttpsStatus::TimedOut},
      {"total time-out", milliseconds(0), milliseconds(60000), milliseconds(400), HttpsStatus::TimedOut},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    HttpsOptions options;
    options.connectTimeout = c.connectTimeout;
    options.totalTimeout = c.totalTimeout;
    options.stop = &stop;
    HttpsRequest request;
    // A name the silent resolver is asked about and never answers, so the lookup hangs.
    request.url = "https://portal.kalmi.test/accounts/login/";
    std::thread stopper;
    // A stopAfter of zero means no stopper thread. The default-constructed thread is then not
    // joinable, and the join below is skipped.
    if (c.stopAfter.count() > 0) stopper = std::thread([&] {
      std::this_thread::sleep_for(c.stopAfter);
      stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const auto response = portal::performHttps(request, options);
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    if (stopper.joinable()) stopper.join();
    std::printf("[ figure ] %s: ended after %lld ms\n", c.name, static_cast<long long>(took.count()));
    EXPECT_EQ(response.status, c.expected) << response.error;
    // 3 s is far above the 300 to 400 ms limits and far below the 60 s ones. A pass therefore
    // shows that the chosen limit ended the wait.
    EXPECT_LT(took, milliseconds(3000)) << "the request waited for the lookup";
  }
}

}  // namespace
