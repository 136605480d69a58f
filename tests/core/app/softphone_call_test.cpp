// End to end in the real web view with the default page, against kamailio and baresip on
// loopback and a private PulseAudio daemon whose null sinks stand in for the speaker, the ringing
// device and the peers' loudspeakers: calls placed, taken and rejected from the page with their
// states in words, the ring tone on the ringing device, audio both ways, one account at a time,
// the account and devices remembered over a restart, and a sleep and wake.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "logind_mock.h"
#include "platform/audio/pcm_stream.h"
#include "platform/audio/pulse_context.h"
#include "platform/audio/pulse_io.h"
#include "platform/audio/pulse_server.h"
#include "sip_peers.h"
#include "sipstack/media/signal_analysis.h"
#include "sipstack/peer_process.h"
#include "softphone_process.h"
#include "support/prerequisite.h"
#include "support/run_command.h"

namespace {

using apptest::PageDriver;
using apptest::SoftphoneInstall;
using sipstacktest::PeerProcess;

const char *const Password = "s3cret-Pw";
constexpr unsigned kRate = 16000;
constexpr int kCallerTone = 500;  // what baresip sends us
constexpr int kMicTone = 700;     // what our microphone picks up
constexpr int kRingTone = 440;    // one of the ring tone's two tones

// The calls as the page shows them: "<id>|<state words>|<buttons>" per call card.
const char *const CallCards =
    "[...document.querySelectorAll('.call')].map((c) => c.dataset.callId + '|' + c.querySelector('.state').textContent"
    " + '|' + [...c.querySelectorAll('.actions button')].map((b) => b.dataset.action).join(',')).join(' ; ')";
const char *const RegState = "document.getElementById('regState').textContent";
const char *const PageLog = "document.getElementById('log').textContent";

class SoftphoneCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KALMI_REQUIRE_PREREQUISITE(std::getenv("DISPLAY") && *std::getenv("DISPLAY"), "an X display (Xvfb)");
    KALMI_REQUIRE_PREREQUISITE(testsupport::runCommand({"node", "--version"}).exitCode == 0, "node");
    KALMI_REQUIRE_PREREQUISITE(testsupport::runCommand({"kamailio", "-v"}).exitCode == 0, "kamailio");
    KALMI_REQUIRE_PREREQUISITE(testsupport::runCommand({"baresip", "-h"}).exitCode != -1, "baresip");
    KALMI_REQUIRE_PREREQUISITE(platformtest::logindMockAvailable(), "dbus-daemon, busctl, python3-dbusmock");
    m_pulse = std::make_unique<testsupport::PulseServer>(
        std::vector<std::string>{"Speaker", "Ringer", "MicFeed", "CalleeOut", "CallerOut"});
    ASSERT_TRUE(m_pulse->ok());
    ASSERT_TRUE(m_pulse->setDefaultSink("Speaker"));
    ASSERT_EQ(m_context->connect("softphone call test"), 0);
    m_logind = std::make_unique<platformtest::LogindMock>(m_dir.path());
    ASSERT_TRUE(m_logind->ready());

    // The callee (200) answers at once; kamailio registers alice and hands calls for 200 to it.
    ASSERT_TRUE(apptest::WriteToneFile(m_dir / "caller.wav", kCallerTone, 8000));
    m_calleePort = sipstacktest::freePort(2);
    m_callee = apptest::StartBaresip(m_dir / "callee", {"200", m_calleePort, (m_dir / "caller.wav").string(),
                                                        "CalleeOut", true, {}});
    ASSERT_TRUE(m_callee);
    m_kamailio = std::make_unique<apptest::Kamailio>(m_dir / "kamailio", Password, m_calleePort);
    ASSERT_TRUE(m_kamailio->ok()) << m_kamailio->output();
    m_domain = "127.0.0.1:" + std::to_string(m_kamailio->port());
  }

  std::unique_ptr<PeerProcess> startProgram() {
    m_devtools = sipstacktest::freePort();
    auto program = m_install.Start({{"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(m_devtools)}},
                                   "program" + std::to_string(++m_starts) + ".out");
    m_page = std::make_unique<PageDriver>(m_devtools);
    return program;
  }
  const PageDriver &page() const { return *m_page; }

  // Fills the account form and clicks Register.
  bool registerFromForm() {
    return page()
               .Eval("(() => { const s = (id, v) => { document.getElementById(id).value = v; };"
                     "s('domain', '" + m_domain + "'); s('user', 'alice'); s('password', '" + Password + "');"
                     "s('transport', 'udp'); document.getElementById('register').click(); return 'sent'; })()")
               .find("sent") != std::string::npos;
  }
  // Chooses the device whose name is `name` in the page's select `id`.
  bool chooseDevice(const std::string &id, const std::string &name) {
    return page()
               .Eval("(() => { const s = document.getElementById('" + id + "');"
                     "const o = [...s.options].find((o) => o.textContent === '" + name + "');"
                     "if (!o) return 'none: ' + [...s.options].map((o) => o.textContent).join(','); s.value = o.value;"
                     "s.dispatchEvent(new Event('change')); return 'chosen'; })()")
               .find("chosen") != std::string::npos;
  }
  std::string chosenDevice(const std::string &id) {
    return page().Eval("(() => { const s = document.getElementById('" + id + "'); return s.options[s.selectedIndex] ? "
                       "s.options[s.selectedIndex].textContent : ''; })()");
  }
  // Clicks the button `action` on the card of the call whose state words contain `state`.
  bool clickOnCall(const std::string &state, const std::string &action) {
    return page()
               .Eval("(() => { const c = [...document.querySelectorAll('.call')].find((c) => c.querySelector('.state')"
                     ".textContent.includes('" + state + "')); const b = c && c.querySelector('button[data-action=" +
                     action + "]'); if (!b) return 'missing'; b.click(); return 'clicked'; })()")
               .find("clicked") != std::string::npos;
  }

  std::unique_ptr<platform::audio::PcmCapture> monitor(const std::string &sink) {
    std::unique_ptr<platform::audio::PcmCapture> capture;
    EXPECT_EQ(platform::audio::PcmCapture::open(m_context, sink + ".monitor", kRate, capture), 0);
    return capture;
  }
  // Waits (generous limit) until `frequency` is heard on `capture` (or, with heard false, is gone).
  static bool waitTone(platform::audio::PcmCapture &capture, int frequency, bool heard, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      const double level = testsupport::medianToneAmplitude(testsupport::record(capture, 300, kRate), frequency, kRate);
      if (heard ? level > 1000 : level < 200) return true;
    }
    return false;
  }

  testsupport::TempDir m_dir;
  std::unique_ptr<testsupport::PulseServer> m_pulse;
  std::shared_ptr<platform::audio::PulseContext> m_context = std::make_shared<platform::audio::PulseContext>();
  std::unique_ptr<platformtest::LogindMock> m_logind;
  uint16_t m_calleePort = 0;
  std::unique_ptr<PeerProcess> m_callee;
  std::unique_ptr<apptest::Kamailio> m_kamailio;
  std::string m_domain;
  SoftphoneInstall m_install;
  int m_devtools = 0;
  int m_starts = 0;
  std::unique_ptr<PageDriver> m_page;
};

TEST_F(SoftphoneCallTest, DefaultPageRegistersCallsAndComesBackAfterSleep) {
  auto program = startProgram();
  ASSERT_TRUE(m_install.WaitLog("Client 1 connected")) << m_install.Log();
  // The program holds off idle sleep and holds a delay lock on sleep.
  EXPECT_TRUE(m_logind->waitInhibitors("idle", "block", 1)) << m_logind->inhibitors();
  EXPECT_TRUE(m_logind->waitInhibitors("sleep", "delay", 1)) << m_logind->inhibitors();

  // Register from the page's form.
  ASSERT_TRUE(registerFromForm());
  std::string last;
  ASSERT_TRUE(page().WaitFor(RegState, "Registered as alice@", &last)) << last << m_install.Log() << m_kamailio->output();
  EXPECT_EQ(m_install.Log().find(Password), std::string::npos) << "the password reached the log";

  // Call 200 (baresip) from the dial field with Enter; the call's states show in words.
  ASSERT_NE(page().Eval("(() => { const n = document.getElementById('number'); n.value = '200';"
                        "n.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); return 'dialled'; })()")
                .find("dialled"),
            std::string::npos);
  ASSERT_TRUE(page().WaitFor(CallCards, "|Connected|hold,mute,transfer,hangup", &last)) << last << m_callee->output();
  EXPECT_TRUE(page().WaitFor("document.querySelector('.call .timer').textContent", "00:0", &last)) << last;
  EXPECT_TRUE(page().Screenshot("softphone_call.png"));
  ASSERT_TRUE(clickOnCall("Connected", "hangup"));
  ASSERT_TRUE(page().WaitFor(CallCards, "|Ended (you hung up)|callback", &last)) << last;

  // Sleep: the stack goes down, the page says why it is not registered, and the delay lock is let go.
  const size_t registrations = m_kamailio->registrations("alice");
  ASSERT_GE(registrations, 1u) << m_kamailio->output();
  ASSERT_TRUE(m_logind->prepareForSleep(true));
  ASSERT_TRUE(m_install.WaitLog("ZUL finished")) << m_install.Log();
  EXPECT_TRUE(m_logind->waitInhibitors("sleep", "delay", 0)) << m_logind->inhibitors();
  EXPECT_TRUE(page().WaitFor(RegState, "the network is down", &last)) << last;

  // Wake: the stack comes back, the page registers again, kamailio sees it.
  ASSERT_TRUE(m_logind->prepareForSleep(false));
  ASSERT_TRUE(m_install.WaitLog("Waked up")) << m_install.Log();
  EXPECT_TRUE(page().WaitFor(PageLog, "EVT REREGISTER", &last)) << last;
  EXPECT_TRUE(m_logind->waitInhibitors("sleep", "delay", 1)) << m_logind->inhibitors();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (m_kamailio->registrations("alice") <= registrations && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(m_kamailio->registrations("alice"), registrations) << m_kamailio->output();
  EXPECT_TRUE(page().WaitFor(RegState, "Registered as alice@", &last)) << last;

  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 0) << m_install.Log();
  EXPECT_TRUE(m_logind->waitInhibitors("idle", "block", 0)) << m_logind->inhibitors();
}

// A user's day with the page: devices chosen, an account registered twice and removed, calls from
// baresip answered (ring tone on the ringing device, audio both ways, hold and mute) and rejected,
// then a restart that remembers the account and the devices, and a reload of the page.
TEST_F(SoftphoneCallTest, IncomingCallsAnswerRejectAndTheRememberedAccount) {
  auto program = startProgram();
  ASSERT_TRUE(m_install.WaitLog("Client 1 connected")) << m_install.Log();
  std::string last;
  ASSERT_TRUE(page().WaitFor("document.getElementById('ringing').options.length", "", &last));
  ASSERT_TRUE(chooseDevice("mic", "Monitor of MicFeed")) << chosenDevice("mic");
  ASSERT_TRUE(chooseDevice("speaker", "Speaker"));
  ASSERT_TRUE(chooseDevice("ringing", "Ringer"));
  auto stored = [&](const std::string &key, const std::string &name) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (m_install.Setting("Audio", key).value_or("").find(name) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  ASSERT_TRUE(stored("RingingDevice", "Ringer")) << m_install.Setting("Audio", "RingingDevice").value_or("none");
  ASSERT_TRUE(stored("MicDevice", "MicFeed"));
  ASSERT_NE(page().Eval("(() => { const v = document.getElementById('speakerVolume'); v.value = '0.75';"
                        "v.dispatchEvent(new Event('change')); return 'moved'; })()")
                .find("moved"),
            std::string::npos);
  EXPECT_TRUE(stored("HeadphoneVolume", "0.750000")) << m_install.Setting("Audio", "HeadphoneVolume").value_or("none");

  // Register twice, then Unregister: the second registration replaced the first, so none is left.
  ASSERT_TRUE(registerFromForm());
  ASSERT_TRUE(page().WaitFor(RegState, "Registered as alice@", &last)) << last << m_kamailio->output();
  const size_t first = m_kamailio->registrations("alice");
  ASSERT_TRUE(page().Click("#register"));
  auto waitRegistrations = [&](size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (m_kamailio->registrations("alice") < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return m_kamailio->registrations("alice") >= count;
  };
  ASSERT_TRUE(waitRegistrations(first + 1)) << m_kamailio->output();
  ASSERT_TRUE(page().WaitFor(RegState, "Registered as alice@", &last)) << last;
  EXPECT_EQ(m_install.Setting("Account", "Account"), "alice") << "the account is remembered";
  EXPECT_EQ(m_install.Setting("Account", "Domain"), m_domain);
  ASSERT_TRUE(page().Click("#unregister"));
  ASSERT_TRUE(page().WaitFor(RegState, "Not registered", &last)) << last;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (m_kamailio->bindings("alice") != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(m_kamailio->bindings("alice"), 0) << m_kamailio->output();
  const std::string log = m_install.Log();
  auto requests = [&](const std::string &command) {
    const std::regex line("REQ \\S+ " + command + "\\b");
    return std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
  };
  const auto registers = requests("REGISTER"), unregisters = requests("UNREGISTER");
  EXPECT_EQ(registers, 2);
  EXPECT_EQ(registers, unregisters) << "every account the page added was removed again";

  // An incoming call rings on the ringing device and offers Answer and Reject until answered,
  // also after the early state that follows the incoming call at once.
  ASSERT_TRUE(registerFromForm());
  ASSERT_TRUE(page().WaitFor(RegState, "Registered as alice@", &last)) << last;
  auto atSpeaker = monitor("Speaker");
  auto atRinger = monitor("Ringer");
  auto atCaller = monitor("CallerOut");
  std::unique_ptr<platform::audio::PcmPlayback> feed;
  ASSERT_EQ(platform::audio::PcmPlayback::open(m_context, "MicFeed", kRate, 60, feed), 0);
  testsupport::ToneFeeder microphone(std::move(feed), kMicTone, 8000, kRate);
  const std::string dialAlice = "/dial sip:alice@" + m_domain;
  auto carol = apptest::StartBaresip(m_dir / "carol", {"carol", sipstacktest::freePort(2),
                                                       (m_dir / "caller.wav").string(), "CallerOut", false, {dialAlice}});
  ASSERT_TRUE(carol);
  ASSERT_TRUE(page().WaitFor(CallCards, "|Incoming call|answer,reject", &last)) << last << carol->output();
  ASSERT_TRUE(page().WaitFor(PageLog, R"(\"callState\":3)", &last)) << last;
  EXPECT_TRUE(page().WaitFor(CallCards, "|Incoming call|answer,reject", &last)) << last;
  EXPECT_TRUE(waitTone(*atRinger, kRingTone, true)) << "the ring tone sounds on the ringing device";
  EXPECT_TRUE(page().Screenshot("softphone_incoming.png"));

  // Answered from the page: the ring tone stops, the call is connected, audio goes both ways.
  ASSERT_TRUE(clickOnCall("Incoming call", "answer"));
  ASSERT_TRUE(page().WaitFor(CallCards, "|Connected|hold,mute,transfer,hangup", &last)) << last << carol->output();
  EXPECT_TRUE(waitTone(*atSpeaker, kCallerTone, true)) << "we hear the caller";
  EXPECT_TRUE(waitTone(*atCaller, kMicTone, true)) << "the caller hears our microphone";
  EXPECT_TRUE(waitTone(*atRinger, kRingTone, false)) << "the ring tone stopped";
  EXPECT_TRUE(page().Screenshot("softphone_connected.png"));
  // The keypad sends its digits into the call (the program accepts them; baresip does not log them).
  ASSERT_TRUE(page().Click("#pad button[data-digit='5']"));
  EXPECT_TRUE(page().WaitFor("document.querySelector('.call .sub').textContent", "tones sent: 5", &last)) << last;
  const std::string afterDigit = m_install.Log();
  EXPECT_TRUE(std::regex_search(afterDigit, std::regex("REQ \\S+ DTMF \\d+ 5\n")));
  ASSERT_TRUE(clickOnCall("Connected", "hold"));
  EXPECT_TRUE(page().WaitFor(CallCards, "|On hold|resume,mute,transfer,hangup", &last)) << last;
  ASSERT_TRUE(clickOnCall("On hold", "resume"));
  ASSERT_TRUE(clickOnCall("Connected", "mute"));
  EXPECT_TRUE(page().WaitFor(CallCards, "|Connected, muted|hold,unmute,transfer,hangup", &last)) << last;
  EXPECT_TRUE(waitTone(*atCaller, kMicTone, false)) << "muted";
  ASSERT_TRUE(clickOnCall("muted", "unmute"));
  EXPECT_TRUE(waitTone(*atCaller, kMicTone, true)) << "unmuted";
  ASSERT_TRUE(clickOnCall("Connected", "hangup"));
  ASSERT_TRUE(page().WaitFor(CallCards, "|Ended (you hung up)|", &last)) << last;
  carol.reset();

  // Another call rejected from the page: the caller is told, the page says so.
  auto dave = apptest::StartBaresip(m_dir / "dave", {"dave", sipstacktest::freePort(2),
                                                     (m_dir / "caller.wav").string(), "CallerOut", false, {dialAlice}});
  ASSERT_TRUE(dave);
  ASSERT_TRUE(page().WaitFor(CallCards, "|Incoming call|answer,reject", &last)) << last << dave->output();
  ASSERT_TRUE(clickOnCall("Incoming call", "reject"));
  ASSERT_TRUE(page().WaitFor(CallCards, "|Ended (rejected)|", &last)) << last;
  EXPECT_TRUE(waitTone(*atRinger, kRingTone, false)) << "the ring tone stopped";
  EXPECT_FALSE(page().WaitFor(CallCards, "Connected", nullptr, std::chrono::seconds(2)));
  dave.reset();

  // Restart: the account and the devices come back; one click registers.
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  ASSERT_EQ(program->waitExit(std::chrono::seconds(60)), 0) << m_install.Log();
  const size_t beforeRestart = m_kamailio->registrations("alice");
  program = startProgram();
  ASSERT_TRUE(m_install.WaitLog("Client 1 connected")) << m_install.Log();
  ASSERT_TRUE(page().WaitFor("document.getElementById('user').value", "alice", &last)) << last;
  EXPECT_NE(page().Eval("document.getElementById('domain').value").find(m_domain), std::string::npos);
  EXPECT_TRUE(page().WaitFor("document.getElementById('mic').value.length", "", &last));
  EXPECT_NE(chosenDevice("mic").find("Monitor of MicFeed"), std::string::npos) << chosenDevice("mic");
  EXPECT_NE(chosenDevice("ringing").find("Ringer"), std::string::npos) << chosenDevice("ringing");
  EXPECT_EQ(page().Eval("document.getElementById('speakerVolume').value"), "\"0.75\"\n");
  ASSERT_TRUE(page().Click("#register"));
  ASSERT_TRUE(page().WaitFor(RegState, "Registered as alice@", &last)) << last;
  EXPECT_GT(m_kamailio->registrations("alice"), beforeRestart);

  // A reload of the page: it loads without any complaint of the engine (its content policy
  // included), gives back the account it had and registers it again, so one registration stays.
  const std::string console = page().ReloadConsole();
  EXPECT_EQ(console, "[]\n") << console;
  ASSERT_TRUE(page().WaitFor(RegState, "Registered as alice@", &last)) << last;
  EXPECT_EQ(m_kamailio->bindings("alice"), 1) << m_kamailio->output();

  // The content policy lets the page reach a server on the IPv6 loopback, where the program
  // listens when its IPv4 port is taken.
  PeerProcess ipv6({"node", "-e",
                    "const { WebSocketServer } = require('ws'); const s = new WebSocketServer({ host: '::1', port: 0 },"
                    " () => console.log('PORT ' + s.address().port)); s.on('connection', (c) => c.send('hello'));"},
                   m_dir / "ipv6.log");
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ipv6.output().find("PORT ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string out = ipv6.output();
  ASSERT_NE(out.find("PORT "), std::string::npos) << out;
  const std::string port = out.substr(out.find("PORT ") + 5, out.find_first_not_of("0123456789", out.find("PORT ") + 5) -
                                                                 out.find("PORT ") - 5);
  EXPECT_EQ(page().Eval("new Promise((done) => { const ws = new WebSocket('ws://[::1]:" + port +
                        "'); ws.onmessage = (e) => done(e.data); ws.onerror = () => done('refused');"
                        " setTimeout(() => done('no answer'), 10000); })"),
            "\"hello\"\n");

  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 0) << m_install.Log();
}

// Two calls from the page: taking the second holds the first, a conference joins them (the callee
// hears the caller), ending it parts them again, and a blind transfer hands the caller on.
TEST_F(SoftphoneCallTest, TwoCallsHoldConferenceAndBlindTransfer) {
  constexpr int kCarolTone = 620;
  ASSERT_TRUE(apptest::WriteToneFile(m_dir / "carol.wav", kCarolTone, 8000));
  auto program = startProgram();
  ASSERT_TRUE(m_install.WaitLog("Client 1 connected")) << m_install.Log();
  std::string last;
  ASSERT_TRUE(page().WaitFor("document.getElementById('mic').options.length > 1", "true", &last)) << last;
  ASSERT_TRUE(chooseDevice("mic", "Monitor of MicFeed"));  // a silent microphone
  ASSERT_TRUE(registerFromForm());
  ASSERT_TRUE(page().WaitFor(RegState, "Registered as alice@", &last)) << last << m_kamailio->output();
  auto atCallee = monitor("CalleeOut");

  ASSERT_NE(page().Eval("document.getElementById('number').value = '200'; document.getElementById('dial').click(); 1")
                .find("1"),
            std::string::npos);
  ASSERT_TRUE(page().WaitFor(CallCards, "|Connected|", &last)) << last << m_callee->output();
  auto carol = apptest::StartBaresip(m_dir / "carol", {"carol", sipstacktest::freePort(2),
                                                       (m_dir / "carol.wav").string(), "CallerOut", false,
                                                       {"/dial sip:alice@" + m_domain}});
  ASSERT_TRUE(carol);
  ASSERT_TRUE(page().WaitFor(CallCards, "|Incoming call|answer,reject", &last)) << last << carol->output();
  ASSERT_TRUE(clickOnCall("Incoming call", "answer"));
  ASSERT_TRUE(page().WaitFor(CallCards, "|On hold|resume,mute,transfer,hangup", &last)) << last;
  ASSERT_TRUE(page().WaitFor(CallCards, "|Connected|hold,mute,transfer,hangup", &last)) << last;
  EXPECT_TRUE(waitTone(*atCallee, kCarolTone, false)) << "the held callee does not hear carol";

  ASSERT_TRUE(page().Click("#conference button[data-action=conferenceOn]"));
  ASSERT_TRUE(page().WaitFor(CallCards, "|In conference|", &last)) << last;
  EXPECT_EQ(page().Eval(CallCards).find("On hold"), std::string::npos) << page().Eval(CallCards);
  EXPECT_TRUE(waitTone(*atCallee, kCarolTone, true)) << "in the conference the callee hears carol";
  EXPECT_TRUE(page().Screenshot("softphone_conference.png"));
  ASSERT_TRUE(page().Click("#conference button[data-action=conferenceOff]"));
  EXPECT_TRUE(waitTone(*atCallee, kCarolTone, false)) << "the conference ended";

  // The callee's call ends; carol is handed on to 200 with a blind transfer.
  ASSERT_TRUE(page().Eval("(() => { const c = [...document.querySelectorAll('.call')].find((c) => "
                          "c.querySelector('.who').textContent === '200'); c.querySelector('button[data-action=hangup]')"
                          ".click(); return 'hung'; })()")
                  .find("hung") != std::string::npos)
      << page().Eval(CallCards);
  ASSERT_TRUE(page().WaitFor(CallCards, "|Ended (you hung up)|", &last)) << last;
  ASSERT_TRUE(clickOnCall("Connected", "transfer"));
  ASSERT_TRUE(page().Eval("document.querySelector('[data-field=transferTarget]').value = '200'; 1").find("1") !=
              std::string::npos);
  ASSERT_TRUE(page().Click("button[data-action=blindTransfer]"));
  EXPECT_TRUE(waitTone(*atCallee, kCarolTone, true)) << "carol reached 200 through the transfer\n" << carol->output();
  // baresip ends the transferred leg itself or keeps it; either way the page offers to end it.
  ASSERT_TRUE(page().WaitFor(CallCards, "|Transferring…|hangup", &last, std::chrono::seconds(5)) ||
              page().WaitFor(CallCards, "|Ended (transferred)|", &last))
      << last;
  if (page().Eval(CallCards).find("Transferring") != std::string::npos) ASSERT_TRUE(clickOnCall("Transferring", "hangup"));
  EXPECT_TRUE(page().WaitFor(CallCards, "|Ended (transferred)|", &last)) << last << carol->output();

  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 0) << m_install.Log();
}

// The page keeps the user's speaker by its name: a device that appears during a call (a
// sink-only headphone shifting every id behind it) neither moves the call nor reopens its sound
// (no AUDIODEV), and the chosen headset pulled and plugged back in is chosen again.
TEST_F(SoftphoneCallTest, TheChosenDeviceIsKeptByItsNameAcrossDeviceEvents) {
  const int headsetModule = m_pulse->addNullSink("Headset");
  ASSERT_GE(headsetModule, 0);
  auto program = startProgram();
  ASSERT_TRUE(m_install.WaitLog("Client 1 connected")) << m_install.Log();
  std::string last;
  ASSERT_TRUE(page().WaitFor("document.getElementById('speaker').options.length > 1", "true", &last)) << last;
  ASSERT_TRUE(chooseDevice("mic", "Monitor of MicFeed"));
  ASSERT_TRUE(chooseDevice("speaker", "Headset")) << chosenDevice("speaker");
  ASSERT_TRUE(registerFromForm());
  ASSERT_TRUE(page().WaitFor(RegState, "Registered as alice@", &last)) << last << m_kamailio->output();
  auto atHeadset = monitor("Headset");
  ASSERT_NE(page().Eval("document.getElementById('number').value = '200'; document.getElementById('dial').click(); 1")
                .find("1"),
            std::string::npos);
  ASSERT_TRUE(page().WaitFor(CallCards, "|Connected|", &last)) << last << m_callee->output();
  ASSERT_TRUE(waitTone(*atHeadset, kCallerTone, true)) << "the callee is heard on the chosen headset";
  auto audioDevRequests = [&] {
    const std::string log = m_install.Log();
    const std::regex line("REQ \\S+ AUDIODEV\\b");
    return std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
  };
  auto listed = [&](const std::string &name, bool present) {
    return page().WaitFor("[...document.getElementById('speaker').options].some((o) => o.textContent === '" + name +
                              "')",
                          present ? "true" : "false", &last);
  };
  // Give the page time to settle on what it chose before counting.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto before = audioDevRequests();

  const int headphones = m_pulse->addNullSink("Headphones");
  ASSERT_GE(headphones, 0);
  ASSERT_TRUE(listed("Headphones", true)) << last;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // an AUDIODEV would have come by now
  EXPECT_EQ(audioDevRequests(), before) << "a device that appeared made the page choose the devices again";
  EXPECT_NE(chosenDevice("speaker").find("\"Headset\""), std::string::npos) << chosenDevice("speaker");
  EXPECT_TRUE(waitTone(*atHeadset, kCallerTone, true, 3)) << "the call stays on the chosen headset";

  // Pulled during the call: the system default stands in; plugged back in: chosen again.
  atHeadset.reset();
  ASSERT_TRUE(m_pulse->removeModule(headsetModule));
  ASSERT_TRUE(listed("Headset", false)) << last;
  EXPECT_TRUE(page().WaitFor("document.getElementById('speaker').value", "-2", &last)) << last;
  ASSERT_GE(m_pulse->addNullSink("Headset"), 0);
  ASSERT_TRUE(listed("Headset", true)) << last;
  EXPECT_TRUE(page().WaitFor("(() => { const s = document.getElementById('speaker');"
                             " return s.options[s.selectedIndex].textContent; })()",
                             "Headset", &last))
      << last;
  atHeadset = monitor("Headset");
  EXPECT_TRUE(waitTone(*atHeadset, kCallerTone, true)) << "the call is back on the headset";

  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 0) << m_install.Log();
}

}  // namespace
