// Test helpers of the telephony engine: a UI client on a real WebSocket server that receives the
// handlers' events, an event pump that plays the main loop's part, and the log of the run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "uichannel/ws_server.h"

namespace wstest {
class RawClient;
}

namespace telephonytest {

// The log of the run in a temporary folder (LogFile points there while the object lives).
class RunLog {
 public:
  RunLog();
  ~RunLog();
  std::string text() const;
  // Number of lines that contain `part`.
  size_t count(const std::string &part) const;

 private:
  testsupport::TempDir m_dir;
  std::string m_path;
};

// One connected user-interface client of a WebSocket server on 127.0.0.1. Every "EVT " text it
// receives is kept in arrival order.
class UiClient {
 public:
  UiClient();
  ~UiClient();
  UiClient(const UiClient &) = delete;
  UiClient &operator=(const UiClient &) = delete;

  bool ok() const { return m_clientId != 0; }
  WsServer *server() const { return m_server.get(); }
  std::vector<WsClientId> clients() const { return {m_clientId}; }

  // Every event text received so far (without "EVT ").
  std::vector<std::string> events() const;
  // Events that start with `prefix`.
  std::vector<std::string> eventsWith(const std::string &prefix) const;
  // Waits until `count` events start with `prefix`; the last of them, "" on time-out.
  std::string waitEvent(const std::string &prefix, size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits for any condition over the received events.
  bool waitFor(const std::function<bool(const std::vector<std::string> &)> &done,
               std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  void readLoop();
  std::shared_ptr<WsServer> m_server;
  std::unique_ptr<wstest::RawClient> m_raw;
  WsClientId m_clientId = 0;
  std::thread m_reader;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;  // guards m_events
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
};

// Takes the posted custom events and runs the telephony handlers for them on its own thread,
// as the main loop does: registration, call state (with the seen state), incoming call (after
// putting the chosen devices in force), media state, buddy state, and a sound-device change
// (SaveAudioDevices, the found mask, "SOUNDDEVICEUPDATE").
class EventPump {
 public:
  // `openSoundDevices` false leaves the devices closed on an incoming call, for tests that run
  // without a sound server.
  explicit EventPump(UiClient &ui, bool openSoundDevices = true);
  ~EventPump();
  EventPump(const EventPump &) = delete;
  EventPump &operator=(const EventPump &) = delete;
  // How many events of `code` were handled.
  size_t handled(int code) const;

 private:
  struct Posted {
    int code;
    int64_t object, type, data;
  };
  void run();
  void handle(const Posted &event);
  UiClient &m_ui;
  const bool m_openSoundDevices;
  std::thread m_thread;
  mutable std::mutex m_mutex;  // guards m_queue, m_handled, m_stop
  std::condition_variable m_changed;
  std::deque<Posted> m_queue;
  std::vector<int> m_handled;
  bool m_stop = false;
};

// Polls `condition` every 10 ms until it holds; false when it did not within `timeout`.
bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Starts the stack through InitSipStack with its transports on 127.0.0.1 and returns the TCP
// and UDP ports; 0 ports on failure.
bool StartLoopbackStack(uint16_t *tcpPort = nullptr, uint16_t *udpPort = nullptr);

// The folder where the build put the ring, dial and busy sounds.
std::string ToneFolder();

}  // namespace telephonytest
