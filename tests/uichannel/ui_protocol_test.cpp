// The UI text protocol over a real server: request splitting, responses, the logging rules, the
// posted connect/disconnect events and event broadcast.
#include "uichannel/ui_protocol.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/log.h"
#include "support/temp_dir.h"
#include "uichannel/ws_test_client.h"

namespace {

using wstest::clientFrame;
using wstest::RawClient;

// The cases show the rules: kind, id and command are the first three blank-separated words. A rest
// starting with {, " or [ stays one argument. Any other rest is split at every single blank, so an
// empty rest gives {""}.
TEST(ParseRequest, SplitsByTheRules) {
  struct Case {
    const char *name;
    std::string text;
    std::string kind, id, command;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {"call", "REQ 17 CALL 1 5551234", "REQ", "17", "CALL", {"1", "5551234"}},
      {"json object", R"(REQ a SET_MIC_DEVICE {"id": 3, "name": "USB Mic"})", "REQ", "a", "SET_MIC_DEVICE",
       {R"({"id": 3, "name": "USB Mic"})"}},
      {"json string", R"(REQ 2 LANGUAGE "de DE")", "REQ", "2", "LANGUAGE", {R"("de DE")"}},
      {"json array", "REQ 2 X [1, 2]", "REQ", "2", "X", {"[1, 2]"}},
      {"no arguments", "REQ 3 CODECINFO", "REQ", "3", "CODECINFO", {""}},
      {"only an id", "REQ 4", "REQ", "4", "", {""}},
      {"double blank", "REQ 5 DTMF 1  2", "REQ", "5", "DTMF", {"1", "", "2"}},
      {"trailing blank", "REQ 6 DTMF 1 ", "REQ", "6", "DTMF", {"1", ""}},
      {"empty rest after blank", "REQ 6 DTMF ", "REQ", "6", "DTMF", {""}},
  };
  // For example, "REQ 5 DTMF 1  2" splits its rest "1  2" at both blanks into "1", "" and "2".
  for (const auto &c : cases) {
    ParsedRequest p = ParseRequest(c.text);
    EXPECT_EQ(p.kind, c.kind) << c.name;
    EXPECT_EQ(p.requestId, c.id) << c.name;
    EXPECT_EQ(p.command, c.command) << c.name;
    EXPECT_EQ(p.arguments, c.arguments) << c.name;
  }
  // Text with no blank yields no kind. A lowercase "req" is kept as written rather than being
  // rejected here.
  EXPECT_EQ(ParseRequest("REQUEST").kind, "");
  EXPECT_EQ(ParseRequest("req 1 CALL").kind, "req");
}

// The arguments of one postEvent hook call, kept for later checks.
struct Posted {
  int code;
  WsClientId client;
  std::int64_t type, data;
};

class UiProtocolTest : public ::testing::Test {
 protected:
  // Each test gets its own log file and handler stubs. The server listens on port 0, so the system
  // picks a free port, which connect() later reads back.
  void SetUp() override {
    SetLogFile((m_dir / "ui.log").string());
    UiChannelHooks hooks;
    // The handler runs on the server's thread while test code reads m_seen, so the record is made
    // under m_mutex.
    hooks.handleRequest = [this](const std::string &command, std::vector<std::string> &arguments) -> std::string {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.emplace_back(command, arguments);
      }
      if (command == "CALL") return "OK 42";
      if (command == "LOGIN") return "OK";
      // The success answer carries a password, so the logging test can check that it never reaches
      // the log.
      if (command == "GET_CONFIG") return arguments.at(0) == "fail" ? "ERROR no settings" : "OK {\"SipPassword\":\"s3cr3t-sip\"}";
      if (command == "SILENT") return "";
      if (command == "THROW") throw std::runtime_error("handler broke");
      return "ERROR command not implemented";
    };
    hooks.postEvent = [this](int code, WsClientId client, std::int64_t type, std::int64_t data) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_posted.push_back({code, client, type, data});
    };
    hooks.registerStackThread = [this] { ++m_registrations; };
    SetUiChannelHooks(hooks);
    m_server = WebSocket_Server::Open(0, WsEventHandler, 10000000, 1, "127.0.0.1");
    ASSERT_TRUE(m_server);
  }
  void TearDown() override {
    // The server is freed while the hooks and log file are still set; only then are they cleared.
    WebSocket_Server::Free(m_server);
    SetUiChannelHooks({});
    SetLogFile("");
  }
  std::unique_ptr<RawClient> connect() {
    auto client = std::make_unique<RawClient>(WebSocket_Server::Port(*m_server));
    EXPECT_TRUE(client->upgrade());
    return client;
  }
  std::string request(RawClient &client, const std::string &text) {
    // 0x81 is a final text frame. Each request is assumed to produce exactly one answer frame,
    // which is read straight back.
    client.send(clientFrame(0x81, text));
    return client.readFrame().payload;
  }
  std::string log() {
    std::ifstream in(m_dir / "ui.log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::vector<Posted> posted() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_posted;
  }
  // Polls up to 500 times at 10 ms, about five seconds, before giving up.
  bool waitPosted(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (posted().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testsupport::TempDir m_dir;
  std::shared_ptr<WsServer> m_server;
  std::mutex m_mutex;  // guards m_seen and m_posted
  std::vector<std::pair<std::string, std::vector<std::string>>> m_seen;
  std::vector<Posted> m_posted;
  std::atomic<int> m_registrations{0};
};

TEST_F(UiProtocolTest, RequestsAreAnsweredInOrderOnTheSameConnection) {
  auto client = connect();
  EXPECT_EQ(request(*client, "REQ 17 CALL 1 5551234"), "RES 17 OK 42");
  // A request with only an id has an empty command, which the stub answers as not implemented.
  EXPECT_EQ(request(*client, "REQ 9"), "RES 9 ERROR command not implemented");
  // Command matching is case-sensitive: "call" does not reach the CALL branch.
  EXPECT_EQ(request(*client, "REQ 10 call 1 2"), "RES 10 ERROR command not implemented");
  EXPECT_EQ(request(*client, "REQ 11 THROW"), "RES 11 ERROR handler broke");
  // Not answered: an empty result, other kinds, no blank. The next answer shows nothing slipped in.
  client->send(clientFrame(0x81, "REQ 12 SILENT") + clientFrame(0x81, "req 13 CALL") + clientFrame(0x81, "EVT X") +
               clientFrame(0x81, "RES 1 OK") + clientFrame(0x81, "nonsense") + clientFrame(0x81, "REQ 14 CALL 2 3"));
  EXPECT_EQ(client->readFrame().payload, "RES 14 OK 42");
  // Four single requests plus the six-frame batch make ten text frames, including the unanswered
  // and malformed ones.
  EXPECT_EQ(m_registrations.load(), 10) << "every text frame asks for the stack registration";
  std::lock_guard<std::mutex> lock(m_mutex);
  EXPECT_EQ(m_seen.front().second, (std::vector<std::string>{"1", "5551234"}));
}

TEST_F(UiProtocolTest, LogHoldsNoCredentials) {
  auto client = connect();
  EXPECT_EQ(request(*client, "REQ 3 LOGIN alice pa55word-login"), "RES 3 OK");
  EXPECT_EQ(request(*client, "REQ 4 GET_CONFIG x"), "RES 4 OK {\"SipPassword\":\"s3cr3t-sip\"}");
  EXPECT_EQ(request(*client, "REQ 5 GET_CONFIG fail"), "RES 5 ERROR no settings");
  EXPECT_EQ(request(*client, "REQ 6 CALL 1 5551234"), "RES 6 OK 42");
  // The time taken is logged after the response went out: wait for the fourth timing line.
  auto countTimings = [](const std::string &t) {
    std::size_t n = 0;
    for (std::size_t at = t.find("HandleMessage took: "); at != std::string::npos;
         at = t.find("HandleMessage took: ", at + 1))
      ++n;
    return n;
  };
  std::string text = log();
  // Waits up to 200 times 10 ms for all four timing lines before reading the log's contents.
  for (int i = 0; i < 200 && countTimings(text) < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = log();
  }
  EXPECT_EQ(text.find("pa55word-login"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t-sip"), std::string::npos);
  EXPECT_NE(text.find(" REQ 3 LOGIN\n"), std::string::npos);
  EXPECT_NE(text.find(" HandleMessage RES 4 OK\n"), std::string::npos);
  EXPECT_NE(text.find(" HandleMessage RES 5 ERROR no settings\n"), std::string::npos);
  EXPECT_NE(text.find(" REQ 6 CALL 1 5551234\n"), std::string::npos);
  EXPECT_NE(text.find(" HandleMessage RES 6 OK 42\n"), std::string::npos);
  EXPECT_EQ(countTimings(text), 4u);
  EXPECT_NE(text.find("ms\n"), std::string::npos);
}

TEST_F(UiProtocolTest, ConnectAndDisconnectArePostedWithTheClosedBeforeEstablishedFlag) {
  auto first = connect();
  ASSERT_TRUE(waitPosted(1));
  WsClientId firstId = posted()[0].client;
  // A ping (0x89) and then a close frame (0x88) whose reason text is the browser's phrase; that
  // phrase is what marks this disconnect with data 1.
  first->send(clientFrame(0x89, "ping") +
              clientFrame(0x88, std::string("\x03\xE9", 2) + "WebSocket is closed before the connection is established."));
  // Reads until the server ends the connection, so the disconnect is posted before the wait.
  first->readToEnd();
  ASSERT_TRUE(waitPosted(2));

  auto second = connect();
  ASSERT_TRUE(waitPosted(3));
  second->close();
  ASSERT_TRUE(waitPosted(4));

  auto events = posted();
  EXPECT_EQ(events[0].code, Event_WsConnect);
  EXPECT_EQ(events[1].code, Event_WsDisconnect);
  EXPECT_EQ(events[1].client, firstId);
  EXPECT_EQ(events[1].data, 1);
  EXPECT_EQ(events[3].code, Event_WsDisconnect);
  // A plain close, without that reason text, is posted with data 0.
  EXPECT_EQ(events[3].data, 0);
  std::string text = log();
  EXPECT_NE(text.find("WS client connect: " + std::to_string(firstId) + "\n"), std::string::npos);
  EXPECT_NE(text.find("WS client disconnect: " + std::to_string(firstId) + "\n"), std::string::npos);
  // The ping is logged as a non-text frame with its opcode, 9.
  EXPECT_NE(text.find("WS received Event Frame with Opcode <> Text: 9\n"), std::string::npos);
  EXPECT_NE(text.find("WS payload: WebSocket is closed before the connection is established.\n"), std::string::npos);
}

TEST_F(UiProtocolTest, SendEventReachesLiveClientsAndPassesOverGoneOnes) {
  auto live = connect();
  ASSERT_TRUE(waitPosted(1));
  auto gone = connect();
  ASSERT_TRUE(waitPosted(2));
  // The client ids come from the two connect events, in connection order.
  std::vector<WsClientId> clientList = {posted()[0].client, posted()[1].client};
  gone->close();
  ASSERT_TRUE(waitPosted(3));

  // The list still holds the closed client. The live client receives the text with an "EVT "
  // prefix, and the log names the gone client's id.
  SendEvent(m_server.get(), clientList, "REGSTATE 1 200");
  EXPECT_EQ(live->readFrame().payload, "EVT REGSTATE 1 200");
  SendEvent(m_server.get(), {}, "REREGISTER");
  std::string text = log();
  EXPECT_NE(text.find(" EVT REGSTATE 1 200\n"), std::string::npos);
  EXPECT_NE(text.find(" Send to client: " + std::to_string(clientList[1]) + "\n"), std::string::npos);
  EXPECT_NE(text.find(" EVT REREGISTER\n"), std::string::npos);
}

}  // namespace
