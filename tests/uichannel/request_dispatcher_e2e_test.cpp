// The request dispatcher end to end: the npm "ws" client speaks to the real UI server, whose
// requests reach the running telephony engine, which registers at kamailio and calls baresip
// through it. A small stand-in for the program's main loop turns posted events into the UI
// events (REGSTATE, CALLSTATE, SOUNDDEVICEUPDATE) as the program does.
#include "uichannel/request_dispatcher.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/custom_events.h"
#include "core/settings_fixture.h"
#include "platform/audio/pulse_server.h"
#include "platform/audio/wav_file.h"
#include "sipstack/peer_process.h"
#include "sipstack/sip_stack.h"
#include "support/prerequisite.h"
#include "support/run_command.h"
#include "telephony/account_registration.h"
#include "telephony/call_audio.h"
#include "telephony/call_events.h"
#include "telephony/calls_map.h"
#include "telephony/sip_stack_lifecycle.h"
#include "uichannel/ui_protocol.h"

namespace {

namespace fs = std::filesystem;
using sipstacktest::InteractivePeer;
using sipstacktest::PeerProcess;
using std::chrono::seconds;

// The same password goes into the proxy's config, baresip's three accounts and alice's REGISTER.
// The registration test then checks that it never appears in the log.
const std::string kPassword = "s3cret-pw";

// `which` exits with 0 only when the program is found on PATH.
bool haveProgram(const std::string &name) { return testsupport::runCommand({"which", name}).exitCode == 0; }

// The main loop's share of this test: it keeps the client list and handles the posted events
// the requests and the engine cause, one at a time on its own thread.
class MainLoopStandIn {
 public:
  // Called from the custom event sink and the UI channel's postEvent hook, whichever threads those
  // run on. It notifies after releasing the lock, so the loop thread can take the lock at once.
  void post(int code, int64_t object, int64_t type, int64_t data) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_queue.push_back({code, object, type, data});
    }
    m_changed.notify_one();
  }
  // Must come after the server exists, because handle() passes m_server to every send.
  void start(WsServer *server) {
    m_server = server;
    m_thread = std::thread([this] { run(); });
  }
  // Events still queued when stop() is called are dropped, because run() returns on m_stop before
  // it looks at the queue.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_one();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  // Holds the four values post() received. For client events `object` carries the client id.
  struct Event {
    int code;
    int64_t object, type, data;
  };
  // Handles events one at a time in posting order. The lock is released around handle(), so
  // threads posting new events are not blocked while a handler sends on the socket or calls the
  // engine.
  void run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      // The predicate also covers events posted before the thread first waits, and spurious
      // wakeups.
      m_changed.wait(lock, [this] { return m_stop || !m_queue.empty(); });
      if (m_stop) return;
      const Event e = m_queue.front();
      m_queue.pop_front();
      lock.unlock();
      handle(e);
      lock.lock();
    }
  }
  // m_clients is changed only here by connect and disconnect events. Each UI event is sent to
  // every client in it, which is why page b also sees events caused by page a's requests.
  void handle(const Event &e) {
    switch (e.code) {
      // The client id arrives in `object` because the postEvent hook in SetUp puts it there.
      case Event_WsConnect: m_clients.push_back(WsClientId(e.object)); break;
      case Event_WsDisconnect: std::erase(m_clients, WsClientId(e.object)); break;
      case Event_RegState: HandleRegState(m_server, m_clients, int(e.data)); break;
      case Event_CallState: HandleCallState(m_server, m_clients, int(e.data), e.type, e.object); break;
      case Event_IncomingCall:
        // The stored device choice is applied before the incoming call is announced.
        CallsMap.ApplySoundDevices();
        HandleIncomingCall(m_server, m_clients, int(e.object), int(e.data));
        break;
      case Event_MediaState: ConnectCallAudio(int(e.data)); break;
      case Event_SoundDeviceChanged_ByUser: SendEvent(m_server, m_clients, "SOUNDDEVICEUPDATE"); break;
      // Event codes not listed here are ignored.
      default: break;
    }
  }

  // Set once by start() before the loop thread exists, then read only on that thread.
  WsServer *m_server = nullptr;
  std::vector<WsClientId> m_clients;  // loop thread only
  std::mutex m_mutex;                 // guards m_queue and m_stop
  std::condition_variable m_changed;
  std::deque<Event> m_queue;
  bool m_stop = false;
  std::thread m_thread;
};

class RequestDispatcherEndToEnd : public ::testing::Test {
 protected:
  // Order matters. The sink and hooks are installed before the server opens so no early event is
  // lost, and the loop starts only once the server exists.
  void SetUp() override {
    // Skips the test when node or the npm ws package is missing, instead of failing it.
    KALMI_REQUIRE_PREREQUISITE(haveProgram("node") && fs::exists(nodeModules() + "/ws"),
                               "node and the npm ws package (scripts/setup.sh installs them)");
    SetCustomEventSink([this](int code, int64_t object, int64_t type, int64_t data) {
      m_loop.post(code, object, type, data);
    });
    // InstallRequestHandler fills the hooks first. postEvent and registerStackThread are set
    // afterwards, so SetUiChannelHooks receives the test's versions of those two.
    UiChannelHooks hooks;
    InstallRequestHandler(hooks);
    hooks.postEvent = [this](int code, WsClientId client, int64_t type, int64_t data) {
      m_loop.post(code, int64_t(client), type, data);
    };
    // The isThreadRegistered check means each socket worker thread is registered with the stack at
    // most once.
    hooks.registerStackThread = [] {
      if (!sipstack::isThreadRegistered()) sipstack::registerThread("UiSocketWorker");
    };
    SetUiChannelHooks(hooks);
    // Port 0 lets the system pick a free port, which bridge() reads back with Port(). The server
    // listens on loopback only.
    m_server = WebSocket_Server::Open(0, WsEventHandler, 10000000, 1, "127.0.0.1");
    ASSERT_TRUE(m_server);
    m_loop.start(m_server.get());
  }
  // The bridge goes first so its clients disconnect. The loop must stop before the server is
  // freed, because handle() still uses m_server.
  void TearDown() override {
    m_bridge.reset();
    m_loop.stop();
    WebSocket_Server::Free(m_server);
    DestroySipStack();
    SetUiChannelHooks({});
    SetCustomEventSink({});
  }

  static std::string nodeModules() { return KALMI_SOURCE_DIR "/tests/node/node_modules"; }

  // Starts the node bridge lazily on first use. It is given the server's port and the node_modules
  // path.
  InteractivePeer &bridge() {
    if (!m_bridge) {
      m_bridge = std::make_unique<InteractivePeer>(
          std::vector<std::string>{"node", KALMI_SOURCE_DIR "/tests/uichannel/node_ws_bridge.js",
                                   std::to_string(WebSocket_Server::Port(*m_server)), nodeModules()});
    }
    return *m_bridge;
  }
  // Sends one request from client `name` and returns the text after "RES <id> ".
  std::string request(const std::string &name, const std::string &command) {
    // Each request gets a new id, so its reply can be matched by the "RES <id>" prefix.
    const std::string id = std::to_string(++m_requestId);
    const std::string reply = bridge().command("SEND " + name + " REQ " + id + " " + command, seconds(20));
    const std::string prefix = name + " RES " + id + " ";
    // rfind(prefix, 0) tests for a prefix. A mismatch returns a marker holding the raw reply, so
    // the failing EXPECT shows what came back instead of throwing.
    if (reply.rfind(prefix, 0) != 0) return "<unexpected reply: " + reply + ">";
    return reply.substr(prefix.size());
  }
  // The bridge answers "<name> OPEN" once that client's socket is connected.
  bool open(const std::string &name) { return bridge().command("OPEN " + name) == name + " OPEN"; }
  // Joins everything the bridge printed, for failure messages.
  std::string bridgeLines() {
    std::string all;
    for (const auto &line : bridge().lines()) all += line + "\n";
    return all;
  }

  testsettings::SettingsPlace m_place;
  MainLoopStandIn m_loop;
  std::shared_ptr<WsServer> m_server;
  std::unique_ptr<InteractivePeer> m_bridge;
  int m_requestId = 0;
};

// kamailio as registrar and proxy on a free port.
std::unique_ptr<PeerProcess> startProxy(const fs::path &dir, uint16_t port) {
  std::ifstream in(KALMI_SOURCE_DIR "/tests/uichannel/kamailio/proxy.cfg.in");
  std::stringstream text;
  text << in.rdbuf();
  // Fills the config template with the chosen port and the shared password before writing it next
  // to the proxy's log.
  std::string cfg = std::regex_replace(text.str(), std::regex("@PORT@"), std::to_string(port));
  cfg = std::regex_replace(cfg, std::regex("@PASSWORD@"), kPassword);
  std::ofstream(dir / "kamailio.cfg") << cfg;
  return std::make_unique<PeerProcess>(
      std::vector<std::string>{"kamailio", "-f", (dir / "kamailio.cfg").string(), "-DD", "-E", "-L",
                               "/usr/lib/x86_64-linux-gnu/kamailio/modules", "-Y", dir.string(), "-w",
                               dir.string(), "-m", "32", "-M", "8"},
      dir / "kamailio.log", dir);
}

// baresip with the auto-answering users 2001, 2002 and 2003 registered at the proxy; it plays
// silence and logs the telephone events it receives.
std::unique_ptr<PeerProcess> startBaresip(const fs::path &dir, uint16_t proxyPort) {
  const uint16_t port = sipstacktest::freePort(2);  // SIP, and TLS on the next port
  // Capped so the range rtpBase..rtpBase+60 stays below 65536. For example, 65400 becomes 65000,
  // giving ports 65000-65060.
  const int rtpBase = std::min<int>(sipstacktest::freePort(), 65000);
  fs::create_directories(dir);
  // 8000 samples per second times 60 gives one minute of silence (480000 zero samples) as
  // baresip's audio source.
  EXPECT_EQ(platform::audio::writeWavFile((dir / "silence.wav").string(), {8000, std::vector<int16_t>(8000 * 60, 0)}),
            0);
  std::ofstream(dir / "config") << "poll_method epoll\n"
                                << "sip_listen 127.0.0.1:" << port << "\n"
                                << "module_path /usr/lib/baresip/modules\n"
                                << "module g711.so\nmodule aufile.so\nmodule account.so\nmodule menu.so\n"
                                << "audio_player aufile," << (dir / "out.wav").string() << "\n"
                                << "audio_source aufile," << (dir / "silence.wav").string() << "\n"
                                << "audio_alert aufile," << (dir / "alert.wav").string() << "\n"
                                << "rtp_ports " << rtpBase << "-" << rtpBase + 60 << "\n";
  std::ofstream accounts(dir / "accounts");
  // All three users register over TCP at the proxy with the shared password and answer
  // automatically.
  for (const char *user : {"2001", "2002", "2003"})
    accounts << "<sip:" << user << "@127.0.0.1:" << proxyPort << ";transport=tcp>;auth_pass=" << kPassword
             << ";regint=600;answermode=auto\n";
  // Closed so the accounts file is complete before baresip reads it.
  accounts.close();
  auto baresip = std::make_unique<PeerProcess>(
      std::vector<std::string>{"baresip", "-f", dir.string(), "-n", "127.0.0.1"}, dir / "log.txt", dir);
  // Waits until baresip's SIP port accepts connections.
  EXPECT_TRUE(sipstacktest::waitListening(port)) << baresip->output();
  return baresip;
}

// Waits until `text` occurs `count` times in the output of `peer`.
bool waitOutput(const PeerProcess &peer, const std::string &text, size_t count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = peer.output();
    size_t found = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++found;
    if (found >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The digits baresip reports as received telephone events that ended.
std::string receivedDigits(const PeerProcess &baresip) {
  std::string received;
  const std::string out = baresip.output();
  const std::string mark = "received event: '";
  for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
    if (out.compare(at + mark.size() + 1, 8, "' (end=1") == 0) received += out[at + mark.size()];
  return received;
}

// Builds the exact EVT line the bridge prints for a call state event. Field order and spacing must
// match the sender's text.
std::string callStateLine(const std::string &client, const std::string &callId, int state) {
  return "EVT " + client + " CALLSTATE {\"playDialTone\":0,\"callId\":" + callId + ",\"callState\":" +
         std::to_string(state) + "}";
}

TEST_F(RequestDispatcherEndToEnd, RegisterCallHoldTransferDtmfConferenceAndHangUp) {
  KALMI_REQUIRE_PREREQUISITE(haveProgram("kamailio") && haveProgram("baresip"), "kamailio and baresip");
  testsupport::PulseServer pulse({"Speaker"});
  ASSERT_TRUE(pulse.ok()) << "private pulseaudio did not start";
  // InitSipStack reports success with 1.
  ASSERT_EQ(InitSipStack(), 1);

  const uint16_t proxyPort = sipstacktest::freePort();
  auto proxy = startProxy(m_place.dir(), proxyPort);
  ASSERT_TRUE(sipstacktest::waitListening(proxyPort)) << proxy->output();
  auto baresip = startBaresip(m_place.dir() / "baresip", proxyPort);
  // Three "200 OK" lines, one for each of baresip's users, must appear before alice registers.
  ASSERT_TRUE(waitOutput(*baresip, "200 OK", 3)) << "baresip's users registered\n" << baresip->output();
  const std::string domain = "127.0.0.1:" + std::to_string(proxyPort);

  ASSERT_TRUE(open("a"));
  ASSERT_TRUE(open("b"));
  const std::string account = request("a", "REGISTER " + domain + " alice " + kPassword + " tcp");
  // Alice's account gets id 0, which the CALL and UNREGISTER requests below use.
  ASSERT_EQ(account, "OK 0");
  ASSERT_TRUE(bridge().waitLine("EVT a REGSTATE 0 200", seconds(20))) << bridgeLines() << proxy->output();
  // Only page a asked, but page b gets REGSTATE too, because the loop sends each event to every
  // client.
  EXPECT_TRUE(bridge().waitLine("EVT b REGSTATE 0 200")) << "events reach every page";
  EXPECT_EQ(m_place.log().find(kPassword), std::string::npos) << "the password stays out of the log";

  // A first call, answered by baresip.
  const std::string first = request("a", "CALL 0 2001");
  ASSERT_EQ(first.rfind("OK ", 0), 0u) << first;
  // Drops "OK ", leaving the call id that later requests name.
  const std::string call1 = first.substr(3);
  ASSERT_TRUE(bridge().waitLine(callStateLine("a", call1, 5), seconds(20))) << bridgeLines() << baresip->output();
  // A second call to a number already in a call is refused.
  EXPECT_EQ(request("a", "CALL 0 2001"), "ERROR number already dialed");
  EXPECT_NE(m_place.log().find("pjsua_set_snd_dev Ok"), std::string::npos) << "the chosen devices opened";

  EXPECT_EQ(request("a", "HOLD " + call1), "OK");
  EXPECT_EQ(request("a", "UNHOLD " + call1), "OK");
  EXPECT_EQ(request("a", "MUTE_ME_IN_CALL " + call1), "OK");
  EXPECT_EQ(request("a", "UNMUTE_ME_IN_CALL " + call1), "OK");
  EXPECT_EQ(request("a", "ADJLVL " + call1 + " RX 1.5"), "OK");
  EXPECT_EQ(request("a", "DTMF " + call1 + " 19#*"), "OK");
  // Waits up to 10 s for four ended digits, because baresip logs them as they arrive.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (receivedDigits(*baresip).size() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(receivedDigits(*baresip), "19#*") << baresip->output();

  // A device choice the stack refuses during a call is not kept; the defaults are.
  const std::string refused = request("a", "AUDIODEV 77 78");
  EXPECT_EQ(refused.rfind("ERROR ", 0), 0u) << refused;
  EXPECT_EQ(CallsMap.SoundDeviceIn(), -1);
  EXPECT_EQ(CallsMap.SoundDeviceOut(), -2);
  EXPECT_NE(m_place.log().find("HandelRequest pjsua_set_snd_dev failed"), std::string::npos);
  EXPECT_EQ(request("a", "AUDIODEV -1 -2"), "OK");
  EXPECT_NE(m_place.log().find("HandelRequest pjsua_set_snd_dev Ok"), std::string::npos);

  // A second call; both are mixed and separated again.
  const std::string second = request("a", "CALL 0 2002");
  ASSERT_EQ(second.rfind("OK ", 0), 0u) << second;
  const std::string call2 = second.substr(3);
  ASSERT_TRUE(bridge().waitLine(callStateLine("a", call2, 5), seconds(20))) << bridgeLines();
  EXPECT_EQ(request("a", "MUTE_ME_IN_ALL_CALLS " + call1 + "," + call2), "OK");
  EXPECT_EQ(request("a", "UNMUTE_ME_IN_ALL_CALLS " + call1 + "," + call2), "OK");
  // CONF 1 is answered OK both times, so repeating it is accepted.
  EXPECT_EQ(request("a", "CONF 1"), "OK");
  EXPECT_EQ(request("a", "CONF 1"), "OK");
  EXPECT_EQ(request("a", "CONF 0"), "OK");

  // The second call goes to 2003; its entry leaves the call list, the first call stays.
  EXPECT_EQ(request("a", "BLINDTRANS " + call2 + " 2003 " + domain), "OK");
  EXPECT_EQ(m_place.log().find("HandleRequest pjsua_set_null_snd_dev"), std::string::npos)
      << "a call is still listed, so the sound device stays open";

  // Malformed hang-ups are refused and end no call, not even the one their low bits name.
  EXPECT_EQ(request("a", "HANGUP "), "ERROR invalid call id");
  // Call 1's id plus 2^32 (4294967296 when call1 is "0") must be refused, not cut down to call 1's
  // id.
  EXPECT_EQ(request("a", "HANGUP " + std::to_string((int64_t{1} << 32) + std::stoll(call1))), "ERROR invalid call id");
  EXPECT_EQ(request("a", "HANGUP x"), "ERROR invalid call id");
  // HOLD succeeding on call 1 shows that none of the malformed hang-ups ended it.
  EXPECT_EQ(request("a", "HOLD " + call1), "OK") << "the first call is still up";

  EXPECT_EQ(request("a", "HANGUP " + call1), "OK");
  EXPECT_TRUE(bridge().waitLine(callStateLine("a", call1, 6), seconds(20))) << bridgeLines();
  // Only when the call list becomes empty does a hang-up switch the stack to the null sound
  // device.
  EXPECT_NE(m_place.log().find("HandleRequest pjsua_set_null_snd_dev Ok"), std::string::npos)
      << "the last call's hang-up closes the sound device";
  EXPECT_EQ(request("a", "UNREGISTER 0"), "OK");
}

// No SIP stack is started here. Settings requests work without it.
TEST_F(RequestDispatcherEndToEnd, SettingsThroughTheChannelReachTheFileAndEveryPage) {
  ASSERT_TRUE(open("a"));
  ASSERT_TRUE(open("b"));
  // Sends a quote and a backslash inside JSON string values, to check they survive storing and
  // reading back.
  EXPECT_EQ(request("a", R"(SET_CONFIG {"User":{"Username":"q\"uote","Password":"back\\slash"},"Audio":{}})"), "OK");
  // The bridge's JSON command prints the reply as JSON. The empty Audio object is absent from the
  // answer, and the escaped characters come back unchanged.
  EXPECT_EQ(bridge().command("JSON a REQ 90 GET_CONFIG"),
            R"(a JSON {"User":{"Username":"q\"uote","Password":"back\\slash"}})");

  EXPECT_EQ(request("a", "SET_SPEAKER_VOLUME 1.5"), "OK");
  bool found = false;
  // The volume is looked up in the decrypted file, as a line starting with "SpeakerVolume =
  // 1.500000".
  for (const std::string &line : testsettings::DecryptedLines(m_place.ini()))
    found = found || line.rfind("SpeakerVolume = 1.500000", 0) == 0;
  EXPECT_TRUE(found) << "the volume in the decrypted file";

  // The request comes from page b, yet both pages must receive SOUNDDEVICEUPDATE.
  EXPECT_EQ(request("b", R"(SET_MIC_DEVICE {"id": -1, "name": "Default", "fullName": "Default"})"), "OK");
  EXPECT_TRUE(bridge().waitLine("EVT a SOUNDDEVICEUPDATE")) << bridgeLines();
  EXPECT_TRUE(bridge().waitLine("EVT b SOUNDDEVICEUPDATE")) << bridgeLines();
  EXPECT_EQ(request("a", "set_mic_volume 1"), "ERROR command not implemented");
  EXPECT_EQ(request("a", "SET_MIC_VOLUME NaN"), "ERROR Volume must be in [0,2]");
}

TEST_F(RequestDispatcherEndToEnd, OpenUrlStartsTheSystemOpenerWithTheAddressAsItsOnlyArgument) {
  // A recording xdg-open first on PATH: it writes each argument on a line of its own.
  const fs::path bin = m_place.dir() / "bin";
  fs::create_directories(bin);
  const fs::path record = m_place.dir() / "opened.txt";
  {
    // The script writes each argument on a line of its own and then END, so the number of END
    // lines counts how many times the opener ran.
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " << record.string() << "; done\n"
           << "printf 'END\\n' >> " << record.string() << "\n";
  }
  // owner_all makes the script executable. It is put first on PATH so it is found before any
  // system opener.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

  ASSERT_TRUE(open("a"));
  EXPECT_EQ(request("a", "OPEN_URL_IN_DEFAULT_BROWSER --help"), "ERROR url not allowed");
  EXPECT_EQ(request("a", "OPEN_URL_IN_DEFAULT_BROWSER file:///etc/passwd"), "ERROR url not allowed");
  EXPECT_EQ(request("a", "OPEN_URL_IN_DEFAULT_BROWSER"), "ERROR no url found!");
  // The shell characters must reach the opener as one unchanged argument. The expected record
  // below holds the whole string on one line.
  EXPECT_EQ(request("a", R"x(OPEN_URL_IN_DEFAULT_BROWSER https://example.com/a?b=1&c='x';$(id)"|)x"), "OK");
  // Only the first word is handed over. The record shows "second-part" was dropped.
  EXPECT_EQ(request("a", "OPEN_URL_IN_DEFAULT_BROWSER mailto:help@example.com second-part"), "OK");

  std::string opened;
  // The openers run on their own, so the test polls for up to 20 s until two END lines show that
  // both finished.
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    opened = testsettings::ReadBytes(record);
    size_t ends = 0;
    for (size_t at = opened.find("END\n"); at != std::string::npos; at = opened.find("END\n", at + 1)) ++ends;
    if (ends >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::setenv("PATH", oldPath.c_str(), 1);
  // The two openers may finish in either order.
  const std::string web = "https://example.com/a?b=1&c='x';$(id)\"|\nEND\n";
  const std::string mail = "mailto:help@example.com\nEND\n";
  EXPECT_TRUE(opened == web + mail || opened == mail + web) << opened;
}

}  // namespace
