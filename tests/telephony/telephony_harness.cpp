// Test helpers of the telephony engine.
#include "telephony_harness.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <fstream>
#include <sstream>

#include "core/custom_events.h"
#include "core/log.h"
#include "sipstack/sip_stack.h"
#include "telephony/account_registration.h"
#include "telephony/audio_devices.h"
#include "telephony/buddies.h"
#include "telephony/call_audio.h"
#include "telephony/call_events.h"
#include "telephony/calls_map.h"
#include "telephony/sip_stack_lifecycle.h"
#include "uichannel/ui_protocol.h"
#include "uichannel/ws_test_client.h"

namespace telephonytest {

// m_dir is declared before m_path, so the temporary folder exists when the path is formed, and log
// output goes to this file from construction on.
RunLog::RunLog() : m_path((m_dir / "telephony.log").string()) { SetLogFile(m_path); }

// Runs in the destructor body, so the log is pointed away before m_dir and its folder are
// destroyed.
RunLog::~RunLog() { SetLogFile(""); }

std::string RunLog::text() const {
  // The whole file is read under LogMutex, so the snapshot is not taken while another holder of
  // that lock is writing.
  std::lock_guard<std::mutex> lock(LogMutex);
  std::ifstream in(m_path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts lines, not occurrences. A line holding `part` twice adds 1, and an empty `part` matches
// every line.
size_t RunLog::count(const std::string &part) const {
  std::istringstream in(text());
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) ++n;
  }
  return n;
}

UiClient::UiClient() {
  // Runs on the server's side and only records the connecting client's id; the notify wakes the
  // wait in the constructor.
  WsCallback callback = [this](WsServer &, WsClientId client, int event, const WsFrame *) {
    if (event == WsEventConnect) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_clientId = client;
      m_changed.notify_all();
    }
    return 0;
  };
  // Port 0 lets the system choose a free port, which is read back with Port() for the raw client.
  m_server = WebSocket_Server::Open(0, callback, 10000000, 1, "127.0.0.1");
  // On any early return m_clientId stays 0 and no reader starts, so ok() is false and the
  // destructor skips the join.
  if (!m_server) return;
  m_raw = std::make_unique<wstest::RawClient>(WebSocket_Server::Port(*m_server), false, 5000);
  if (!m_raw->upgrade()) return;
  // Short reads from now on, so the reader thread sees its stop flag.
  timeval tv{0, 200 * 1000};
  ::setsockopt(m_raw->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::unique_lock<std::mutex> lock(m_mutex);
  // After 10 s without a connect the wait gives up and ok() stays false, but the reader still
  // starts.
  m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_clientId != 0; });
  lock.unlock();
  m_reader = std::thread([this] { readLoop(); });
}

UiClient::~UiClient() {
  // The reader sees the flag within one 200 ms read timeout. It is joined before the client is
  // closed and the server freed, so it never reads a closed client.
  m_stop = true;
  if (m_reader.joinable()) m_reader.join();
  if (m_raw) m_raw->close();
  if (m_server) WebSocket_Server::Free(m_server);
}

void UiClient::readLoop() {
  while (!m_stop) {
    wstest::ServerFrame frame = m_raw->readFrame();
    // Opcode 1 is a WebSocket text frame. Timed-out or failed reads loop back to check m_stop.
    if (!frame.ok || frame.opcode != 1) continue;
    if (frame.payload.rfind("EVT ", 0) != 0) continue;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(frame.payload.substr(4));
    m_changed.notify_all();
  }
}

// Returns a copy, so callers can iterate without holding the lock.
std::vector<std::string> UiClient::events() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

std::vector<std::string> UiClient::eventsWith(const std::string &prefix) const {
  std::vector<std::string> out;
  for (const auto &event : events()) {
    if (event.rfind(prefix, 0) == 0) out.push_back(event);
  }
  return out;
}

bool UiClient::waitFor(const std::function<bool(const std::vector<std::string> &)> &done,
                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // `done` runs with m_mutex held, so it must not call events() or eventsWith(), which lock the
  // same mutex.
  return m_changed.wait_for(lock, timeout, [&] { return done(m_events); });
}

// For example, with prefix "REGSTATE " and count 2, the events ["REGSTATE 0 200", "X", "REGSTATE 0
// 401"] give "REGSTATE 0 401". A count of 0 never matches, so the call waits out the timeout and
// returns "".
std::string UiClient::waitEvent(const std::string &prefix, size_t count, std::chrono::milliseconds timeout) {
  std::string found;
  waitFor(
      [&](const std::vector<std::string> &events) {
        size_t n = 0;
        for (const auto &event : events) {
          if (event.rfind(prefix, 0) == 0 && ++n == count) {
            found = event;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

EventPump::EventPump(UiClient &ui, bool openSoundDevices) : m_ui(ui), m_openSoundDevices(openSoundDevices) {
  // The sink only queues the event; the handlers run on the pump's own thread.
  SetCustomEventSink([this](int code, int64_t object, int64_t type, int64_t data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back({code, object, type, data});
    m_changed.notify_all();
  });
  m_thread = std::thread([this] { run(); });
}

EventPump::~EventPump() {
  // The sink is cleared before stopping, so nothing is queued once the thread is gone.
  SetCustomEventSink({});
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
    m_changed.notify_all();
  }
  m_thread.join();
}

size_t EventPump::handled(int code) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t n = 0;
  for (int c : m_handled) n += c == code;
  return n;
}

void EventPump::run() {
  for (;;) {
    Posted event{};
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_changed.wait(lock, [&] { return m_stop || !m_queue.empty(); });
      // Stop is checked before the queue, so events still pending at destruction are dropped
      // unhandled.
      if (m_stop) return;
      event = m_queue.front();
      m_queue.pop_front();
    }
    // Handled outside the lock, so the sink can keep queuing. The code is recorded only after the
    // handler returns, so handled() counts finished work.
    handle(event);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handled.push_back(event.code);
  }
}

void EventPump::handle(const Posted &event) {
  WsServer *server = m_ui.server();
  const auto clients = m_ui.clients();
  switch (event.code) {
    case Event_RegState:
      HandleRegState(server, clients, static_cast<int>(event.data));
      break;
    case Event_CallState:
      HandleCallState(server, clients, static_cast<int>(event.data), event.type, event.object);
      break;
    case Event_IncomingCall:
      // With m_openSoundDevices false no device is opened. The result is ignored either way.
      if (m_openSoundDevices) (void)CallsMap.ApplySoundDevices();
      HandleIncomingCall(server, clients, static_cast<int>(event.object), static_cast<int>(event.data));
      break;
    case Event_MediaState:
      ConnectCallAudio(static_cast<int>(event.data));
      break;
    case Event_BuddyState:
      HandleBuddyState(server, clients, static_cast<int>(event.data));
      break;
    case Event_SoundDeviceChanged_ByOS:
      ApplyDeviceFoundMask(SaveAudioDevices());
      SendEvent(server, clients, "SOUNDDEVICEUPDATE");
      break;
    default:
      break;
  }
}

// The condition is tested before the deadline. A condition already true returns true even with a
// zero timeout, and after the deadline the condition is not retried.
bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The address is set before InitSipStack, so the transports bind to loopback. A null pointer skips
// that transport's lookup.
bool StartLoopbackStack(uint16_t *tcpPort, uint16_t *udpPort) {
  SetSipTransportAddress("127.0.0.1");
  if (InitSipStack() != 1) return false;
  sipstack::TransportInfo info;
  if (tcpPort) {
    if (sipstack::getTransportInfo(TcpTransportId, &info) != sipstack::kSuccess) return false;
    *tcpPort = info.localPort;
  }
  if (udpPort) {
    if (sipstack::getTransportInfo(UdpTransportId, &info) != sipstack::kSuccess) return false;
    *udpPort = info.localPort;
  }
  return true;
}

std::string ToneFolder() { return std::string(KALMI_BINARY_DIR) + "/bin/dialcraft/resources"; }

}  // namespace telephonytest
