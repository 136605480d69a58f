// Peers and a main-loop stand-in for driving the request dispatcher end to end: kamailio as
// registrar and proxy, baresip with auto-answering users, and the event handling of the
// program's main loop that requests and the telephony engine rely on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sipstack/peer_process.h"
#include "uichannel/ws_server.h"

namespace dispatchertest {

// The password kamailio checks for every user.
inline const std::string kPassword = "s3cret-pw";

// The main loop's share: keeps the client list and handles the posted events (connect,
// disconnect, REGSTATE, CALLSTATE, INCOMING, media, SOUNDDEVICEUPDATE) one at a time on its
// own thread, as the program's main loop does.
class MainLoopStandIn {
 public:
  // Installs what the program installs before its UI server opens (the dispatcher as request
  // handler, posted and custom events into this loop, stack thread registration), opens the UI
  // server on a free loopback port and starts the loop. nullptr when the server did not open.
  std::shared_ptr<WsServer> openUiServer();
  // Stops the loop, frees the server and removes the hooks.
  void closeUiServer(std::shared_ptr<WsServer> &server);
  // Queues one event; any thread.
  void post(int code, int64_t object, int64_t type, int64_t data);

 private:
  struct Event {
    int code;
    int64_t object, type, data;
  };
  void run();
  void handle(const Event &e);

  WsServer *m_server = nullptr;
  std::vector<WsClientId> m_clients;  // loop thread only
  std::mutex m_mutex;                 // guards m_queue and m_stop
  std::condition_variable m_changed;
  std::deque<Event> m_queue;
  bool m_stop = false;
  std::thread m_thread;
};

// kamailio as registrar (digest, kPassword) and record-routing proxy on 127.0.0.1:`port`,
// working in `dir`.
std::unique_ptr<sipstacktest::PeerProcess> startProxy(const std::filesystem::path &dir, uint16_t port);

// baresip with the auto-answering users 2001, 2002 and 2003 registered at the proxy on
// `proxyPort`; it plays silence and logs the telephone events it receives. `*listening` tells
// whether it came up.
std::unique_ptr<sipstacktest::PeerProcess> startBaresip(const std::filesystem::path &dir, uint16_t proxyPort,
                                                        bool *listening);

// Waits (up to 20 s) until `text` occurs `count` times in the output of `peer`.
bool waitOutput(const sipstacktest::PeerProcess &peer, const std::string &text, size_t count = 1);

}  // namespace dispatchertest
