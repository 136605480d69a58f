// End to end in the real web view with the default page, against kamailio and baresip on
// loopback and a private PulseAudio daemon whose null sinks stand in for the speaker, the ringing
// device and the peers' loudspeakers: calls placed, taken and rejected from the page with their
// states in words, the ring tone on the ringing device, audio both ways, typed digits as tones,
// one account at a time, the account and devices remembered and registered again over a restart,
// missed calls, the layout at two window sizes, and a sleep and wake.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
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
#include "x11_tools.h"

namespace {

using apptest::PageDriver;
using apptest::SoftphoneInstall;
using sipstacktest::PeerProcess;

const char *const Password = "s3cret-Pw";
constexpr unsigned kRate = 16000;
constexpr int kCallerTone = 500;  // what baresip sends us
constexpr int kMicTone = 700;     // what our microphone picks up
constexpr int kRingTone = 440;    // one of the ring tone's two tones

// The calls as the page shows them: "<id>|<state words>|<buttons>" per call card (missed calls apart).
const char *const CallCards =
    "[...document.querySelectorAll('#calls .call')].map((c) => c.dataset.callId + '|' + c.querySelector('.state').textContent"
    " + '|' + [...c.querySelectorAll('.actions button')].map((b) => b.dataset.action).join(',')).join(' ; ')";
const char *const RegState = "document.getElementById('regState').textContent";
const char *const Focused = "document.activeElement.dataset.action || document.activeElement.id";
const char *const Missed = "[...document.querySelectorAll('#missed .call')].map((c) => c.textContent).join(' ; ')";
const char *const PageLog = "document.getElementById('log').textContent";

class SoftphoneCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KALMI_REQUIRE_PREREQUISITE(apptest::HaveXvfb(), "Xvfb");
    KALMI_REQUIRE_PREREQUISITE(testsupport::runCommand({"node", "--version"}).exitCode == 0, "node");
    KALMI_REQUIRE_PREREQUISITE(testsupport::runCommand({"kamailio", "-v"}).exitCode == 0, "kamailio");
    KALMI_REQUIRE_PREREQUISITE(testsupport::runCommand({"baresip", "-h"}).exitCode != -1, "baresip");
    KALMI_REQUIRE_PREREQUISITE(platformtest::logindMockAvailable(), "dbus-daemon, busctl, python3-dbusmock");
    // Keys are typed into the program's window: an X server of the test's own keeps the focus.
    m_display = std::make_unique<apptest::OwnDisplay>();
    ASSERT_TRUE(m_display->started());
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
  bool registerFromForm(const std::string &password = Password) {
    return page()
               .Eval("(() => { const s = (id, v) => { document.getElementById(id).value = v; };"
                     "s('domain', '" + m_domain + "'); s('user', 'alice'); s('password', '" + password + "');"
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

  // The program's window, for keys typed through X and for its size.
  unsigned long window() const { return apptest::WaitForVisibleWindow(m_install.program().filename().string()); }
  bool typeKeys(const std::string &keys) const { return apptest::PressKeys(window(), keys); }
  // Resizes the program's window to `width` x `height` and waits until the page has the new width.
  bool resizeWindow(int width, int height) {
    const unsigned long win = window();
    if (!win || testsupport::runCommand({"xdotool", "windowsize", "--sync", std::to_string(win), std::to_string(width),
                                         std::to_string(height)}).exitCode != 0)
      return false;
    return page().WaitFor("innerWidth", std::to_string(width), nullptr, std::chrono::seconds(20));
  }
  // "in view" when every button of the card whose state words are `state` lies inside the page's
  // viewport and is not covered, and nothing overflows sideways; else what is wrong.
  std::string controlsInView(const std::string &state) {
    return page().Eval(
        "((state) => { const card = [...document.querySelectorAll('#calls .call')].find((c) => "
        "c.querySelector('.state').textContent === state); if (!card) return 'no card ' + state; const out = [];"
        "for (const b of card.querySelectorAll('.actions button')) { const r = b.getBoundingClientRect();"
        "if (r.width === 0 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) {"
        "out.push(b.dataset.action + ' outside ' + JSON.stringify(r)); continue; }"
        "const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
        "if (!b.contains(hit)) out.push(b.dataset.action + ' covered by ' + (hit && (hit.id || hit.className))); }"
        "for (const el of [document.documentElement, document.querySelector('main'), document.getElementById('side')])"
        "if (el.scrollWidth > el.clientWidth + 1) out.push((el.id || el.tagName) + ' overflows sideways');"
        "return out.length ? out.join('; ') : 'in view'; })('" + state + "')");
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

  std::unique_ptr<apptest::OwnDisplay> m_display;  // first made, last gone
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

  // A server that does not answer: the page says whom it waits for.
  std::string last;
  const uint16_t silentPort = sipstacktest::freePort();
  PeerProcess silent({"python3", "-c",
                      "import socket, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', " +
                          std::to_string(silentPort) + ")); print('bound', flush=True); time.sleep(300)"},
                     m_dir / "silent.log");
  const std::string silentDomain = "127.0.0.1:" + std::to_string(silentPort);
  ASSERT_NE(page().Eval("(() => { const s = (id, v) => { document.getElementById(id).value = v; }; s('domain', '" +
                        silentDomain + "'); s('user', 'alice'); s('password', 'x');"
                        "document.getElementById('register').click(); return 'sent'; })()")
                .find("sent"),
            std::string::npos);
  EXPECT_TRUE(page().WaitFor("document.getElementById('regPill').textContent", "Registering at " + silentDomain, &last))
      << last;
  EXPECT_TRUE(page().WaitFor(RegState, silentDomain + " has not answered yet.", &last, std::chrono::seconds(20))) << last;

  // A wrong password: one notice, also when the user tries again; the registration that then
  // succeeds takes it away.
  const char *const Notices = "[...document.querySelectorAll('#notices .notice')].map((n) => n.textContent).join(' ; ')";
  ASSERT_TRUE(registerFromForm("wrong"));
  ASSERT_TRUE(page().WaitFor(Notices, "Registration failed: the server refused the user name or password", &last)) << last;
  ASSERT_TRUE(page().Click("#register"));
  ASSERT_TRUE(page().WaitFor("(document.getElementById('log').textContent.match(/EVT REGSTATE \\d+ 401/g) || []).length >= 2",
                             "true", &last))
      << page().Eval(PageLog);
  EXPECT_EQ(page().Eval("document.querySelectorAll('#notices .notice').length"), "1\n") << page().Eval(Notices);

  // Register from the page's form.
  ASSERT_TRUE(registerFromForm());
  ASSERT_TRUE(page().WaitFor(RegState, "Registered as alice@", &last)) << last << m_install.Log() << m_kamailio->output();
  EXPECT_EQ(page().Eval(Notices), "\"\"\n");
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
  // The registrar takes un-registrations late: the new REGISTER waits for the old account's
  // un-registration to be answered, so the new binding is not removed by it.
  ASSERT_TRUE(waitRegistrations(first + 2)) << m_kamailio->output();
  ASSERT_TRUE(page().WaitFor(RegState, "Registered as alice@", &last)) << last;
  {
    const std::string out = m_kamailio->output();
    const size_t lastRemoval = out.rfind(";expires=0\n");
    const size_t lastLine = out.rfind("REGISTERED alice from");
    ASSERT_NE(lastRemoval, std::string::npos) << "the old account was un-registered\n" << out;
    EXPECT_LT(lastRemoval, lastLine) << "the new registration came last\n" << out;
    EXPECT_EQ(m_kamailio->bindings("alice"), 1) << out;
  }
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

  // Answered with the keyboard: the ringing call has the focus on Answer, Enter takes the call and
  // the focus moves on to Hang up. The ring tone stops, audio goes both ways.
  ASSERT_TRUE(page().WaitFor(Focused, "answer", &last)) << last;
  ASSERT_TRUE(typeKeys("Return"));
  ASSERT_TRUE(page().WaitFor(CallCards, "|Connected|hold,mute,transfer,hangup", &last)) << last << carol->output();
  EXPECT_TRUE(page().WaitFor(Focused, "hangup", &last)) << last;
  EXPECT_TRUE(waitTone(*atSpeaker, kCallerTone, true)) << "we hear the caller";
  EXPECT_TRUE(waitTone(*atCaller, kMicTone, true)) << "the caller hears our microphone";
  EXPECT_TRUE(waitTone(*atRinger, kRingTone, false)) << "the ring tone stopped";
  EXPECT_TRUE(page().Screenshot("softphone_connected.png"));
  // The keypad and digits typed on the keyboard, also into the number field, reach the caller as
  // telephone events; Enter in the number field places no second call.
  ASSERT_TRUE(page().Click("#pad button[data-digit='5']"));
  EXPECT_TRUE(page().WaitFor("document.querySelector('.call .sub').textContent", "tones sent: 5", &last)) << last;
  const std::string afterDigit = m_install.Log();
  EXPECT_TRUE(std::regex_search(afterDigit, std::regex("REQ \\S+ DTMF \\d+ 5\n")));
  ASSERT_NE(page().Eval("document.getElementById('number').focus(); 1").find("1"), std::string::npos);
  ASSERT_TRUE(typeKeys("4"));
  ASSERT_TRUE(typeKeys("numbersign"));
  EXPECT_TRUE(page().WaitFor("document.querySelector('.call .sub').textContent", "tones sent: 54#", &last)) << last;
  auto heard = [&](const std::string &what) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (carol->output().find(what) == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return carol->output().find(what) != std::string::npos;
  };
  EXPECT_TRUE(heard("received event: '5'")) << carol->output();
  EXPECT_TRUE(heard("received event: '4'")) << carol->output();
  EXPECT_TRUE(heard("received event: '#'")) << carol->output();
  EXPECT_EQ(page().Eval("document.getElementById('number').value"), "\"\"\n");
  ASSERT_TRUE(typeKeys("Return"));
  EXPECT_FALSE(page().WaitFor("document.querySelectorAll('.call').length", "2", nullptr, std::chrono::seconds(2)));
  // A text field of another purpose keeps its digits; Escape closes the transfer panel.
  ASSERT_TRUE(clickOnCall("Connected", "transfer"));
  ASSERT_TRUE(page().WaitFor("document.activeElement.dataset.field", "transferTarget", &last)) << last;
  ASSERT_TRUE(typeKeys("7"));
  EXPECT_TRUE(page().WaitFor("document.querySelector('[data-field=transferTarget]').value", "7", &last)) << last;
  ASSERT_TRUE(typeKeys("Escape"));
  EXPECT_TRUE(page().WaitFor("document.querySelectorAll('[data-field=transferTarget]').length", "0", &last)) << last;
  EXPECT_TRUE(page().WaitFor(Focused, "transfer", &last)) << last;
  EXPECT_EQ(page().Eval("document.querySelector('.call .sub').textContent").find("54#7"), std::string::npos);
  ASSERT_TRUE(clickOnCall("Connected", "hold")) << page().Eval(CallCards);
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

  // Restart: the account and the devices come back and the account registers by itself: a call
  // rings without any click. Its caller gives up: the call stays listed as missed, marked new
  // until the user has seen it.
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
  EXPECT_EQ(page().Eval("document.getElementById('speakerVolumeValue').textContent"), "\"75 %\"\n");
  ASSERT_TRUE(page().WaitFor(RegState, "Registered as alice@", &last)) << last << m_kamailio->output();
  EXPECT_GT(m_kamailio->registrations("alice"), beforeRestart);
  auto erin = apptest::StartBaresip(m_dir / "erin", {"erin", sipstacktest::freePort(2), (m_dir / "caller.wav").string(),
                                                     "CallerOut", false, {dialAlice}});
  ASSERT_TRUE(erin);
  ASSERT_TRUE(page().WaitFor(CallCards, "|Incoming call|answer,reject", &last)) << last << erin->output();
  erin.reset();
  ASSERT_TRUE(page().WaitFor(Missed, "erinnewMissed call at", &last)) << last;
  ASSERT_TRUE(page().WaitFor(CallCards, "\"\"", &last, std::chrono::seconds(20))) << "ended calls go: " << last;
  EXPECT_TRUE(page().WaitFor(Missed, "erinnewMissed call at", &last)) << "missed calls stay: " << last;
  ASSERT_TRUE(page().Click("#missed .call"));
  EXPECT_TRUE(page().WaitFor(Missed + std::string(" + '|'"), "erinMissed call at", &last)) << "seen: " << last;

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

// Two calls from the page: taking the second holds the first, with the active call's controls in
// sight at 400x600 and 1024x768; a conference joins them (the callee hears the caller), ending it
// keeps the chosen call with the user and holds the other, and a blind transfer typed while calls
// change hands the caller on.
TEST_F(SoftphoneCallTest, TwoCallsHoldConferenceAndBlindTransfer) {
  constexpr int kCarolTone = 620;
  ASSERT_TRUE(apptest::WriteToneFile(m_dir / "carol.wav", kCarolTone, 8000));
  auto program = startProgram();
  ASSERT_TRUE(m_install.WaitLog("Client 1 connected")) << m_install.Log();
  std::string last;
  ASSERT_TRUE(page().WaitFor("document.getElementById('mic').options.length > 1", "true", &last)) << last;
  ASSERT_TRUE(chooseDevice("mic", "Monitor of MicFeed"));
  ASSERT_TRUE(registerFromForm());
  ASSERT_TRUE(page().WaitFor(RegState, "Registered as alice@", &last)) << last << m_kamailio->output();
  auto atCallee = monitor("CalleeOut");
  auto atCarol = monitor("CallerOut");
  std::unique_ptr<platform::audio::PcmPlayback> feed;
  ASSERT_EQ(platform::audio::PcmPlayback::open(m_context, "MicFeed", kRate, 60, feed), 0);
  testsupport::ToneFeeder microphone(std::move(feed), kMicTone, 8000, kRate);

  ASSERT_NE(page().Eval("document.getElementById('number').value = '200'; document.getElementById('dial').click(); 1")
                .find("1"),
            std::string::npos);
  ASSERT_TRUE(page().WaitFor(CallCards, "|Connected|", &last)) << last << m_callee->output();
  // What the speaker has near the ring tone's pitch from the call alone (the callee's tone is close).
  auto atSpeaker = monitor("Speaker");
  auto ringLevel = [&] { return testsupport::medianToneAmplitude(testsupport::record(*atSpeaker, 300, kRate), kRingTone, kRate); };
  double callLevel = 0;
  for (int i = 0; i < 4; ++i) callLevel = std::max(callLevel, ringLevel());
  auto carol = apptest::StartBaresip(m_dir / "carol", {"carol", sipstacktest::freePort(2),
                                                       (m_dir / "carol.wav").string(), "CallerOut", false,
                                                       {"/dial sip:alice@" + m_domain}});
  ASSERT_TRUE(carol);
  // In a narrow window the ringing call's Answer and Reject are in sight and not covered.
  ASSERT_TRUE(resizeWindow(400, 600));
  ASSERT_TRUE(page().WaitFor(CallCards, "|Incoming call|answer,reject", &last)) << last << carol->output();
  EXPECT_EQ(controlsInView("Incoming call"), "\"in view\"\n");
  // The waiting call is a short cue in the speaker, not the ring tone all along.
  {
    int ringingWindows = 0;
    for (int i = 0; i < 20; ++i)
      if (ringLevel() > 1.5 * callLevel + 500) ++ringingWindows;
    std::cout << "ring tone in " << ringingWindows << " of 20 windows of 300 ms during the call (call alone: "
              << callLevel << ")\n";
    EXPECT_LE(ringingWindows, 4);
  }
  EXPECT_TRUE(page().Screenshot("softphone_two_calls_ringing_400x600.png"));
  ASSERT_TRUE(clickOnCall("Incoming call", "answer"));
  ASSERT_TRUE(page().WaitFor(CallCards, "|On hold|resume,mute,transfer,hangup", &last)) << last;
  ASSERT_TRUE(page().WaitFor(CallCards, "|Connected|hold,mute,transfer,hangup", &last)) << last;
  EXPECT_TRUE(waitTone(*atCallee, kCarolTone, false)) << "the held callee does not hear carol";
  EXPECT_EQ(controlsInView("Connected"), "\"in view\"\n");
  EXPECT_TRUE(page().Screenshot("softphone_two_calls_400x600.png"));
  ASSERT_TRUE(resizeWindow(1024, 768));
  EXPECT_EQ(controlsInView("Connected"), "\"in view\"\n");
  EXPECT_TRUE(page().Screenshot("softphone_two_calls_1024x768.png"));

  ASSERT_TRUE(page().Click("#conference button[data-action=conferenceOn]"));
  ASSERT_TRUE(page().WaitFor(CallCards, "|In conference|", &last)) << last;
  EXPECT_EQ(page().Eval(CallCards).find("On hold"), std::string::npos) << page().Eval(CallCards);
  EXPECT_TRUE(waitTone(*atCallee, kCarolTone, true)) << "in the conference the callee hears carol";
  EXPECT_TRUE(page().Screenshot("softphone_conference.png"));
  EXPECT_TRUE(waitTone(*atCallee, kMicTone, true)) << "in the conference the callee hears the user";
  // Ending it keeps carol (the call answered last, which the keypad serves) with the user; the
  // callee is put on hold and hears neither carol nor the user.
  ASSERT_TRUE(page().Click("#conference button[data-action=conferenceOff]"));
  ASSERT_TRUE(page().WaitFor(CallCards, "|On hold|", &last)) << last;
  EXPECT_TRUE(page().WaitFor("[...document.querySelectorAll('.call')].map((c) => c.querySelector('.who').textContent + '='"
                             " + c.querySelector('.state').textContent).sort().join(',')",
                             "200=On hold,carol=Connected", &last))
      << last;
  EXPECT_TRUE(waitTone(*atCallee, kCarolTone, false)) << "the conference ended";
  EXPECT_TRUE(waitTone(*atCallee, kMicTone, false)) << "the held callee does not hear the user";
  EXPECT_TRUE(waitTone(*atCarol, kMicTone, true)) << "carol still hears the user";
  EXPECT_TRUE(page().Screenshot("softphone_conference_ended_1024x768.png"));

  // A transfer target half typed survives the call events of the callee's call ending; carol is
  // then handed on to 200 with a blind transfer.
  ASSERT_TRUE(clickOnCall("Connected", "transfer"));
  ASSERT_TRUE(page().WaitFor("document.activeElement.dataset.field", "transferTarget", &last)) << last;
  ASSERT_TRUE(typeKeys("2"));
  ASSERT_TRUE(page().WaitFor("document.querySelector('[data-field=transferTarget]').value", "2", &last)) << last;
  ASSERT_TRUE(page().Eval("(() => { const c = [...document.querySelectorAll('.call')].find((c) => "
                          "c.querySelector('.who').textContent === '200'); c.querySelector('button[data-action=hangup]')"
                          ".click(); return 'hung'; })()")
                  .find("hung") != std::string::npos)
      << page().Eval(CallCards);
  ASSERT_TRUE(page().WaitFor(CallCards, "|Ended (you hung up)|", &last)) << last;
  ASSERT_TRUE(page().WaitFor(PageLog, R"(\"callState\":6)", &last)) << last;
  EXPECT_EQ(page().Eval("document.activeElement.dataset.field + '=' + document.activeElement.value"),
            "\"transferTarget=2\"\n");
  ASSERT_TRUE(typeKeys("0"));
  ASSERT_TRUE(typeKeys("0"));
  ASSERT_TRUE(page().WaitFor("document.querySelector('[data-field=transferTarget]').value", "200", &last)) << last;
  // Every state the cards show from here on is noted: an ended card goes after a few seconds,
  // which a slow machine may take to look.
  ASSERT_NE(page().Eval("window.statesSeen = new Set(); new MutationObserver(() => document.querySelectorAll('#calls .state')"
                        ".forEach((s) => statesSeen.add(s.textContent))).observe(document.getElementById('calls'),"
                        " {subtree: true, childList: true, characterData: true}); 1").find("1"),
            std::string::npos);
  const char *const StatesSeen = "[...statesSeen].join('|')";
  ASSERT_TRUE(page().Click("button[data-action=blindTransfer]"));
  EXPECT_TRUE(waitTone(*atCallee, kCarolTone, true)) << "carol reached 200 through the transfer\n" << carol->output();
  // baresip ends the transferred leg itself or keeps it; either way the page offers to end it.
  ASSERT_TRUE(page().WaitFor(StatesSeen, "Transferring…", &last)) << last;
  if (page().Eval(CallCards).find("Transferring") != std::string::npos) clickOnCall("Transferring", "hangup");
  EXPECT_TRUE(page().WaitFor(StatesSeen, "Ended (transferred)", &last)) << last << carol->output();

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
