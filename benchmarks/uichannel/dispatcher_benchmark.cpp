// Request round trips through the real UI server and request dispatcher with the telephony
// engine running: a cheap command (CODECINFO), and CALL + HANGUP to baresip through kamailio.
// The time runs from sending a request until its response has been read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/pulse_server.h"
#include "sipstack/peer_process.h"
#include "support/temp_dir.h"
#include "telephony/sip_stack_lifecycle.h"
#include "uichannel/dispatcher_harness.h"
#include "uichannel/ws_test_client.h"

namespace {

using dispatchertest::MainLoopStandIn;

// The program's pieces around the dispatcher: sound server, stack, UI server, main loop.
class Rig {
 public:
  Rig() : m_pulse({"Speaker"}) {
    m_stack = m_pulse.ok() && InitSipStack() == 1;
    m_server = m_loop.openUiServer();
  }
  ~Rig() {
    m_client.reset();
    m_loop.closeUiServer(m_server);
    DestroySipStack();
  }
  bool ok() const { return m_stack && m_server; }

  wstest::RawClient &client() {
    if (!m_client) {
      m_client = std::make_unique<wstest::RawClient>(WebSocket_Server::Port(*m_server), false, 20000);
      m_client->upgrade();
    }
    return *m_client;
  }
  // Sends one request and returns its response's result; events read meanwhile are kept for
  // waitEvent. "" on failure.
  std::string request(const std::string &command) {
    const std::string id = std::to_string(++m_id);
    client().send(wstest::clientFrame(0x81, "REQ " + id + " " + command));
    const std::string prefix = "RES " + id + " ";
    for (;;) {
      const wstest::ServerFrame frame = client().readFrame();
      if (!frame.ok) return "";
      if (frame.payload.rfind(prefix, 0) == 0) return frame.payload.substr(prefix.size());
      m_events.push_back(frame.payload);
    }
  }
  // Waits for the event `text` (also among those read before); false when the connection
  // fails first. Events up to it are dropped.
  bool waitEvent(const std::string &text) {
    const std::string wanted = "EVT " + text;
    for (size_t i = 0; i < m_events.size(); ++i) {
      if (m_events[i] != wanted) continue;
      m_events.erase(m_events.begin(), m_events.begin() + std::ptrdiff_t(i) + 1);
      return true;
    }
    m_events.clear();
    for (;;) {
      const wstest::ServerFrame frame = client().readFrame();
      if (!frame.ok) return false;
      if (frame.payload == wanted) return true;
    }
  }

  testsupport::TempDir dir;

 private:
  testsupport::PulseServer m_pulse;
  MainLoopStandIn m_loop;
  bool m_stack = false;
  std::shared_ptr<WsServer> m_server;
  std::unique_ptr<wstest::RawClient> m_client;
  std::vector<std::string> m_events;  // events read while waiting for a response
  int64_t m_id = 0;
};

void BM_Request_CodecInfo(benchmark::State &state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("stack or server did not start");
    return;
  }
  for (auto _ : state) {
    if (rig.request("CODECINFO").rfind("OK [", 0) != 0) {
      state.SkipWithError("CODECINFO failed");
      break;
    }
  }
}
BENCHMARK(BM_Request_CodecInfo)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

void BM_Request_CallAndHangup(benchmark::State &state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("stack or server did not start");
    return;
  }
  const uint16_t proxyPort = sipstacktest::freePort();
  auto proxy = dispatchertest::startProxy(rig.dir.path(), proxyPort);
  const bool proxyUp = sipstacktest::waitListening(proxyPort);
  bool baresipUp = false;
  auto baresip = dispatchertest::startBaresip(rig.dir / "baresip", proxyPort, &baresipUp);
  if (!proxyUp || !baresipUp || !dispatchertest::waitOutput(*baresip, "200 OK", 3)) {
    std::fprintf(stderr, "kamailio or baresip did not come up:\n%s\n%s\n", proxy->output().c_str(),
                 baresip->output().c_str());
    state.SkipWithError("kamailio or baresip did not come up");
    return;
  }
  const std::string domain = "127.0.0.1:" + std::to_string(proxyPort);
  if (rig.request("REGISTER " + domain + " alice " + dispatchertest::kPassword + " tcp") != "OK 0" ||
      !rig.waitEvent("REGSTATE 0 200")) {
    std::fprintf(stderr, "registration failed:\n%s\n", proxy->output().c_str());
    state.SkipWithError("registration failed");
    return;
  }
  for (auto _ : state) {
    const std::string call = rig.request("CALL 0 2001");
    const std::string hangup = call.rfind("OK ", 0) == 0 ? rig.request("HANGUP " + call.substr(3)) : "";
    if (hangup != "OK") {
      std::fprintf(stderr, "call failed: %s / %s\n", call.c_str(), hangup.c_str());
      state.SkipWithError("call failed");
      break;
    }
    state.PauseTiming();
    // The next call starts once this one has ended.
    const bool ended = rig.waitEvent("CALLSTATE {\"playDialTone\":0,\"callId\":" + call.substr(3) + ",\"callState\":6}");
    state.ResumeTiming();
    if (!ended) {
      std::fprintf(stderr, "call %s did not end\n", call.c_str());
      state.SkipWithError("the call did not end");
      break;
    }
  }
}
BENCHMARK(BM_Request_CallAndHangup)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
