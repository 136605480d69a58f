// A loopback TCP relay in front of a server that can be made to stall, for tests of clients
// that must give up on a portal that no longer answers. Forwarding, it passes bytes both ways;
// stalled, it keeps accepting connections but answers nothing: a new connection never gets
// through its TLS handshake. After stall() or redirect() a connection already open hears
// nothing more.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class StallingRelay {
 public:
  // Relays 127.0.0.1:port() to 127.0.0.1:`targetPort`. port() is 0 when it could not listen.
  explicit StallingRelay(int targetPort);
  ~StallingRelay();
  StallingRelay(const StallingRelay &) = delete;
  StallingRelay &operator=(const StallingRelay &) = delete;

  int port() const { return m_port; }
  // From now on nothing reaches either side; bytes that arrive are read and dropped.
  void stall();
  // New connections go to 127.0.0.1:`targetPort` (a server that never answers, say).
  void redirect(int targetPort);
  // Connections accepted so far (stalled ones included).
  int accepted() const;

 private:
  struct Pair {
    int client = -1;
    int server = -1;  // -1 for a connection accepted while stalled
    int generation = 0;  // forwards only while no stall() or redirect() came after it opened
  };
  void serve();

  int m_listen = -1;
  int m_port = 0;
  std::atomic<int> m_targetPort{0};
  std::atomic<int> m_generation{0};
  int m_wake[2] = {-1, -1};  // ends serve()'s poll when the relay goes
  std::atomic<bool> m_stalled{false};
  std::atomic<bool> m_ending{false};
  mutable std::mutex m_mutex;  // guards m_accepted
  int m_accepted = 0;
  std::vector<Pair> m_pairs;  // serve() thread only
  std::thread m_thread;
};

}  // namespace testsupport
