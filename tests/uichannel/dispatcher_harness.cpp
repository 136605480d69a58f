// Peers and the main-loop stand-in of the dispatcher's end-to-end tests and benchmark.
#include "uichannel/dispatcher_harness.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "core/custom_events.h"
#include "platform/audio/wav_file.h"
#include "sipstack/sip_stack.h"
#include "telephony/account_registration.h"
#include "telephony/call_audio.h"
#include "telephony/call_events.h"
#include "telephony/calls_map.h"
#include "uichannel/request_dispatcher.h"
#include "uichannel/ui_protocol.h"

namespace dispatchertest {

namespace fs = std::filesystem;
using sipstacktest::PeerProcess;

// Called from the UI server's threads and from the custom event sink. The lock covers only the
// push, so notify_one runs outside it.
void MainLoopStandIn::post(int code, int64_t object, int64_t type, int64_t data) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back({code, object, type, data});
  }
  m_changed.notify_one();
}

// The sink and the hooks are set before Open, so the handler given to the server has them from the
// first connection onward. postEvent carries the client id in the object slot, and handle() casts
// it back. The loop thread starts only if the server opened; otherwise nullptr comes back and no
// loop thread is started.
std::shared_ptr<WsServer> MainLoopStandIn::openUiServer() {
  SetCustomEventSink([this](int code, int64_t object, int64_t type, int64_t data) { post(code, object, type, data); });
  UiChannelHooks hooks;
  InstallRequestHandler(hooks);
  hooks.postEvent = [this](int code, WsClientId client, int64_t type, int64_t data) {
    post(code, int64_t(client), type, data);
  };
  // Registers the calling thread with the SIP stack only when it is not registered yet, so
  // repeated calls on one thread do nothing.
  hooks.registerStackThread = [] {
    if (!sipstack::isThreadRegistered()) sipstack::registerThread("UiSocketWorker");
  };
  SetUiChannelHooks(hooks);
  std::shared_ptr<WsServer> server = WebSocket_Server::Open(0, WsEventHandler, 10000000, 1, "127.0.0.1");
  if (server) {
    m_server = server.get();
    m_thread = std::thread([this] { run(); });
  }
  return server;
}

// m_stop is set under the lock, so run() cannot miss it between its predicate check and its wait.
// The loop is joined before Free, so handle() never uses m_server after the server is freed. Hooks
// and sink are cleared last.
void MainLoopStandIn::closeUiServer(std::shared_ptr<WsServer> &server) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_changed.notify_one();
  if (m_thread.joinable()) m_thread.join();
  WebSocket_Server::Free(server);
  SetUiChannelHooks({});
  SetCustomEventSink({});
}

// Takes one event at a time and drops the lock while handling it, so post() is not blocked by a
// slow handler. Stop wins over a non-empty queue: events still queued when m_stop is set are
// dropped.
void MainLoopStandIn::run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [this] { return m_stop || !m_queue.empty(); });
    if (m_stop) return;
    const Event e = m_queue.front();
    m_queue.pop_front();
    lock.unlock();
    handle(e);
    lock.lock();
  }
}

// m_clients is touched only here, on the loop thread, so it needs no lock. Connect and disconnect
// keep it current for the broadcasts in HandleRegState, HandleCallState, HandleIncomingCall and
// SendEvent. An incoming call applies the sound devices before it is handled.
void MainLoopStandIn::handle(const Event &e) {
  switch (e.code) {
    case Event_WsConnect: m_clients.push_back(WsClientId(e.object)); break;
    case Event_WsDisconnect: std::erase(m_clients, WsClientId(e.object)); break;
    case Event_RegState: HandleRegState(m_server, m_clients, int(e.data)); break;
    case Event_CallState: HandleCallState(m_server, m_clients, int(e.data), e.type, e.object); break;
    case Event_IncomingCall:
      CallsMap.ApplySoundDevices();
      HandleIncomingCall(m_server, m_clients, int(e.object), int(e.data));
      break;
    case Event_MediaState: ConnectCallAudio(int(e.data)); break;
    case Event_SoundDeviceChanged_ByUser: SendEvent(m_server, m_clients, "SOUNDDEVICEUPDATE"); break;
    default: break;
  }
}

// Fills the template's @PORT@ and @PASSWORD@ at every occurrence and writes kamailio.cfg into dir.
// Then it starts kamailio on that file, with its log in dir.
std::unique_ptr<PeerProcess> startProxy(const fs::path &dir, uint16_t port) {
  std::ifstream in(KALMI_SOURCE_DIR "/tests/uichannel/kamailio/proxy.cfg.in");
  std::stringstream text;
  text << in.rdbuf();
  std::string cfg = std::regex_replace(text.str(), std::regex("@PORT@"), std::to_string(port));
  cfg = std::regex_replace(cfg, std::regex("@PASSWORD@"), kPassword);
  std::ofstream(dir / "kamailio.cfg") << cfg;
  return std::make_unique<PeerProcess>(
      std::vector<std::string>{"kamailio", "-f", (dir / "kamailio.cfg").string(), "-DD", "-E", "-L",
                               "/usr/lib/x86_64-linux-gnu/kamailio/modules", "-Y", dir.string(), "-w",
                               dir.string(), "-m", "32", "-M", "8"},
      dir / "kamailio.log", dir);
}

std::unique_ptr<PeerProcess> startBaresip(const fs::path &dir, uint16_t proxyPort, bool *listening) {
  // Two ports are asked for: the SIP port, and the next one for TLS, as the comment says.
  const uint16_t port = sipstacktest::freePort(2);  // SIP, and TLS on the next port
  // The RTP range runs from rtpBase to rtpBase+60, which is 61 ports, matching freePort(61).
  const int rtpBase = sipstacktest::freePort(61);
  fs::create_directories(dir);
  // 8000 × 60 = 480000 zero samples at 8000 Hz, which is 60 s of silence for the audio source.
  const bool wav = platform::audio::writeWavFile((dir / "silence.wav").string(),
                                                 {8000, std::vector<int16_t>(8000 * 60, 0)}) == 0;
  std::ofstream(dir / "config") << "poll_method epoll\n"
                                << "sip_listen 127.0.0.1:" << port << "\n"
                                << "module_path /usr/lib/baresip/modules\n"
                                << "module g711.so\nmodule aufile.so\nmodule account.so\nmodule menu.so\n"
                                << "audio_player aufile," << (dir / "out.wav").string() << "\n"
                                << "audio_source aufile," << (dir / "silence.wav").string() << "\n"
                                << "audio_alert aufile," << (dir / "alert.wav").string() << "\n"
                                << "rtp_ports " << rtpBase << "-" << rtpBase + 60 << "\n";
  std::ofstream accounts(dir / "accounts");
  // Each of users 2001, 2002 and 2003 registers over TCP at the proxy with kPassword, and answers
  // automatically.
  for (const char *user : {"2001", "2002", "2003"})
    accounts << "<sip:" << user << "@127.0.0.1:" << proxyPort << ";transport=tcp>;auth_pass=" << kPassword
             << ";regint=600;answermode=auto\n";
  // Closed here so the file is flushed before baresip starts and reads it.
  accounts.close();
  auto baresip = std::make_unique<PeerProcess>(
      std::vector<std::string>{"baresip", "-f", dir.string(), "-n", "127.0.0.1"}, dir / "log.txt", dir);
  *listening = wav && sipstacktest::waitListening(port);
  return baresip;
}

// Re-reads the whole output every 50 ms until count occurrences appear or 20 s pass.
bool waitOutput(const PeerProcess &peer, const std::string &text, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = peer.output();
    size_t found = 0;
    // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++found;
    if (found >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace dispatchertest
