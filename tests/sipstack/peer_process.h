// Test helpers: external peer processes, free loopback ports and an event recorder for the stack.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sipstack/sip_stack.h"

namespace sipstacktest {

// A free TCP and UDP port on 127.0.0.1 at the time of the call.
uint16_t freePort();

// A child process with its output in a file; killed (whole process group) when it goes.
class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> argv, const std::filesystem::path &logFile,
              const std::filesystem::path &workDir = {});
  ~PeerProcess();
  PeerProcess(const PeerProcess &) = delete;
  PeerProcess &operator=(const PeerProcess &) = delete;
  bool started() const { return m_pid > 0; }
  // Waits for the exit; -1 when it did not end in time (the process keeps running).
  int waitExit(std::chrono::milliseconds timeout);
  void stop();
  std::string output() const;

 private:
  pid_t m_pid = -1;
  std::filesystem::path m_log;
};

// Records what the stack's callbacks report; waits for a condition with a time-out.
class EventLog {
 public:
  struct CallRecord {
    int callId;
    sipstack::CallEvent event;
  };
  sipstack::StackCallbacks callbacks();
  bool waitFor(const std::function<bool()> &condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitCallState(int callId, sipstack::InviteState state,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<CallRecord> calls() const;
  std::vector<std::pair<int, int>> incoming() const;
  std::vector<std::pair<int, sipstack::RegistrationEvent>> registrations() const;
  std::vector<int> buddyEvents() const;
  int mediaEvents(int callId) const;
  // Hook run on the stack thread inside onCallState (after recording).
  void setCallHook(std::function<void(int, const sipstack::CallEvent &)> hook);

 private:
  mutable std::mutex m_mutex;  // guards every member below
  std::condition_variable m_changed;
  std::vector<CallRecord> m_calls;
  std::vector<std::pair<int, int>> m_incoming;
  std::vector<std::pair<int, sipstack::RegistrationEvent>> m_regs;
  std::vector<int> m_buddies;
  std::vector<int> m_media;
  std::function<void(int, const sipstack::CallEvent &)> m_hook;
};

// Creates, initialises and starts the stack with TCP and UDP on 127.0.0.1; the ports go to
// *tcpPort and *udpPort. Returns the first failing status.
sipstack::Status startStack(EventLog &log, uint16_t *tcpPort, uint16_t *udpPort,
                            const std::string &userAgent = "sipstack-test/1.0");

// Path of a scenario file in the source tree.
std::string scenarioPath(const std::string &name);

}  // namespace sipstacktest

namespace sipstacktest {
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitListening(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
}  // namespace sipstacktest
