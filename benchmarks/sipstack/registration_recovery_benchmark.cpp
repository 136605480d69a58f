// Registration through a registrar's bad moments as the softphone's telephony engine lives them
// (InitSipStack, RegisterAccount, REGSTATE through the UI channel), against kamailio over TCP with
// digest authentication and record-route. One scenario per run, its figures on one line:
//   restart <binding age s>  kamailio restarted (its location table empty) when the binding is
//                            that old: seconds from its being up to the next REGSTATE 200, and
//                            whether a call through it reaches us then
//   idle <span s>            kamailio closing connections idle for about 25 s: the share of the
//                            span the account reads registered, and registered with a connection
//                            to the registrar open (what a binding behind NAT needs), REGISTERs
//   closing <span s>         kamailio closing each connection right after its 200: REGISTERs in
//                            the span and the REGSTATE codes the page received
// registration_recovery_compare.sh runs two builds of it turn about.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sipstack/peer_process.h"
#include "sipstack/raw_sip_peer.h"
#include "sipstack/registrar_helpers.h"
#include "sipstack/sip_stack.h"
#include "support/temp_dir.h"
#include "telephony/account_registration.h"
#include "telephony/sip_stack_lifecycle.h"
#include "telephony/telephony_harness.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char *kPassword = "bench-Pw1";

// The softphone's engine with its page on the UI channel, registering alice at a kamailio of its
// own.
class Softphone {
 public:
  Softphone() : m_pump(m_ui, false) { m_running = m_ui.ok() && telephonytest::StartLoopbackStack(); }
  ~Softphone() { DestroySipStack(); }
  // Starts kamailio with the registrar configuration's `defines` and registers alice over TCP;
  // false when a step failed.
  bool start(const std::vector<std::string> &defines = {}) {
    m_defines = defines;
    return m_running && restartRegistrar() &&
           RegisterAccount(m_account, "alice", kPassword, "127.0.0.1:" + std::to_string(m_port),
                           "tcp") == sipstack::kSuccess;
  }
  // Stops kamailio (its location table goes with it) and starts it again on the same port.
  bool restartRegistrar() {
    if (m_kamailio) m_kamailio->stop();
    m_kamailio = sipstacktest::startKamailioRegistrar(m_dir.path(), kPassword, &m_port, m_defines);
    return m_kamailio != nullptr;
  }
  uint16_t registrarPort() const { return m_port; }
  bool registered() const {
    sipstack::AccountInfo info;
    return sipstack::getAccountInfo(m_account, &info) == sipstack::kSuccess && info.online;
  }
  // The codes of the REGSTATE events among `events` (the page's), in order.
  static std::vector<int> regstates(const std::vector<std::string> &events) {
    std::vector<int> codes;
    for (const std::string &event : events) {
      if (event.rfind("REGSTATE ", 0) == 0)
        codes.push_back(std::atoi(event.substr(event.rfind(' ') + 1).c_str()));
    }
    return codes;
  }
  std::vector<int> regstates() const { return regstates(m_ui.events()); }
  size_t sentRegisters() const { return m_log.count("REGISTER sip:"); }
  telephonytest::UiClient &ui() { return m_ui; }

 private:
  testsupport::TempDir m_dir;
  telephonytest::RunLog m_log;
  telephonytest::UiClient m_ui;
  telephonytest::EventPump m_pump;
  std::unique_ptr<sipstacktest::PeerProcess> m_kamailio;
  std::vector<std::string> m_defines;
  uint16_t m_port = 0;
  bool m_running = false;
  int m_account = -1;
};

std::string codesText(const std::vector<int> &codes) {
  std::string text;
  for (int code : codes) text += (text.empty() ? "" : " ") + std::to_string(code);
  return text;
}

size_t count(const std::vector<int> &codes, int code) {
  return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
}

int restart(int bindingAgeS) {
  Softphone phone;
  if (!phone.start()) return 1;
  if (!phone.ui().waitEvent("REGSTATE ", 1, 10s).ends_with(" 200")) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(bindingAgeS));
  if (!phone.restartRegistrar()) return 1;
  const auto up = Clock::now();
  const size_t before = count(phone.regstates(), 200);
  const bool back = phone.ui().waitFor(
      [&](const std::vector<std::string> &events) {
        return count(Softphone::regstates(events), 200) > before;
      },
      600s);
  const double seconds = std::chrono::duration<double>(Clock::now() - up).count();
  const uint16_t port = phone.registrarPort();
  auto caller = sipstacktest::RawSipSocket::open(sipstacktest::RawSipSocket::Kind::Udp, port);
  const bool called = caller &&
                      caller->send(sipstacktest::carolsInvite(*caller, port, "bench-restart")) &&
                      !phone.ui().waitEvent("INCOMING", 1, 5s).empty();
  std::printf(
      "restart at binding age %d s: registered again %.1f s after kamailio was up%s, a call "
      "reached us: %s, REGSTATE %s\n",
      bindingAgeS, seconds, back ? "" : " (not within 600 s)", called ? "yes" : "no",
      codesText(phone.regstates()).c_str());
  return 0;
}

int idle(int spanS) {
  Softphone phone;
  // kamailio closes a connection idle for its lifetime plus about 7 s: 18 gives 25 s.
  if (!phone.start({"TCP_IDLE_S=18"})) return 1;
  if (phone.ui().waitEvent("REGSTATE ", 1, 10s).empty()) return 1;
  const auto end = Clock::now() + std::chrono::seconds(spanS);
  int samples = 0, registered = 0, connected = 0;
  while (Clock::now() < end) {
    ++samples;
    const bool reads = phone.registered();
    registered += reads;
    connected += reads && sipstacktest::establishedConnectionsTo(phone.registrarPort()) > 0;
    std::this_thread::sleep_for(100ms);
  }
  std::printf(
      "idle-closing registrar over %d s: registered %.1f %% of the time, with a connection "
      "open %.1f %%, %zu REGISTERs, REGSTATE %s\n",
      spanS, 100.0 * registered / samples, 100.0 * connected / samples, phone.sentRegisters(),
      codesText(phone.regstates()).c_str());
  return 0;
}

int closing(int spanS) {
  Softphone phone;
  if (!phone.start({"CLOSE_AFTER_BINDING"})) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(spanS));
  std::printf("registrar closing after each 200, first %d s: %zu REGISTERs, REGSTATE %s\n", spanS,
              phone.sentRegisters(), codesText(phone.regstates()).c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  const int value = argc > 2 ? std::atoi(argv[2]) : 0;
  int status = 2;
  if (scenario == "restart")
    status = restart(value > 0 ? value : 20);
  else if (scenario == "idle")
    status = idle(value > 0 ? value : 300);
  else if (scenario == "closing")
    status = closing(value > 0 ? value : 30);
  else
    std::fprintf(stderr, "usage: %s restart|idle|closing [seconds]\n", argv[0]);
  if (status == 1) std::fprintf(stderr, "%s: the set-up failed\n", scenario.c_str());
  return status;
}
