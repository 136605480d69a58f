// Test helpers: external peer processes, free loopback ports and an event recorder for the stack.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "sipstack/sip_stack.h"
#include "test_ports.h"

namespace sipstacktest {

// A child process with its output in a file; killed (whole process group) when it goes.
class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> argv, const std::filesystem::path &logFile,
              const std::filesystem::path &workDir = {});
  ~PeerProcess();
  PeerProcess(const PeerProcess &) = delete;
  PeerProcess &operator=(const PeerProcess &) = delete;
  bool started() const { return m_pid > 0; }
  // The process id (also its process group), -1 once it has been waited for.
  pid_t pid() const { return m_pid; }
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
  struct TransferRecord {
    int callId;
    int statusCode;
    bool final;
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
  std::vector<TransferRecord> transfers() const;
  // Refused holds and resumes: call id and status code, in order.
  std::vector<std::pair<int, int>> offerRefusals() const;
  int mediaEvents(int callId) const;
  // The stack's log lines, when the stack was started to record them.
  std::vector<std::string> logLines() const;
  void recordLogLine(const std::string &line);
  // The SIP messages the stack sent (their text), when the stack was started to record its log.
  std::vector<std::string> sentMessages() const;
  void recordSentMessage(const std::string &text);
  // Hook run on the stack thread inside onCallState (after recording).
  void setCallHook(std::function<void(int, const sipstack::CallEvent &)> hook);

 private:
  void recordText(std::vector<std::string> &texts, const std::string &text);  // under m_mutex
  mutable std::mutex m_mutex;  // guards every member below
  std::condition_variable m_changed;
  std::vector<CallRecord> m_calls;
  std::vector<std::pair<int, int>> m_incoming;
  std::vector<std::pair<int, sipstack::RegistrationEvent>> m_regs;
  std::vector<int> m_buddies;
  std::vector<TransferRecord> m_transfers;
  std::vector<std::pair<int, int>> m_offerRefusals;
  std::vector<int> m_media;
  std::function<void(int, const sipstack::CallEvent &)> m_hook;
  std::vector<std::string> m_logLines;
  std::vector<std::string> m_sent;
  uint64_t m_version = 0;  // bumped by every recorded event
};

// Creates, initialises and starts the stack with TCP and UDP on 127.0.0.1; the ports go to
// *tcpPort and *udpPort. Returns the first failing status.
sipstack::Status startStack(EventLog &log, uint16_t *tcpPort, uint16_t *udpPort,
                            const std::string &userAgent = "sipstack-test/1.0",
                            unsigned transferNotifyTimeoutMs = sipstack::StackConfig{}.transferNotifyTimeoutMs);
// The same with the stack settings of `settings` (its callbacks are replaced by the log's); with
// `recordLog` the stack's log lines up to level 3 go to the log (logLines()), and the messages
// it sends (sentMessages()).
sipstack::Status startStack(EventLog &log, const sipstack::StackConfig &settings, uint16_t *tcpPort,
                            uint16_t *udpPort, bool recordLog = false);

// Path of a scenario file in the source tree.
std::string scenarioPath(const std::string &name);

// The start of a SIPp command line: `scenarioFile` on 127.0.0.1, SIP on `sipPort`, and media
// ports of its own (see kSippMediaPorts). The caller appends the rest.
std::vector<std::string> sippCommand(const std::string &scenarioFile, uint16_t sipPort);

// SIPp running one call of a server scenario (with `extra` arguments) over TCP on a free port
// of 127.0.0.1, its log and files in `dir`; *port gets the port, *listening whether it listens
// (its output says why not).
std::unique_ptr<PeerProcess> startSippServer(const std::string &scenario, const std::filesystem::path &dir,
                                             uint16_t *port, bool *listening,
                                             const std::vector<std::string> &extra = {});

}  // namespace sipstacktest

namespace sipstacktest {
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitListening(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
}  // namespace sipstacktest

namespace sipstacktest {

// A child process driven line by line: commands go to its standard input, its standard output
// is read line by line in the background. Killed (process group) when it goes.
class InteractivePeer {
 public:
  explicit InteractivePeer(std::vector<std::string> argv);
  ~InteractivePeer();
  InteractivePeer(const InteractivePeer &) = delete;
  InteractivePeer &operator=(const InteractivePeer &) = delete;
  // Sends a command and returns its reply (the next line that is not an "EVT " line), or "" on
  // time-out.
  std::string command(const std::string &line,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for a line that starts with `prefix` (searching every line seen so far).
  bool waitLine(const std::string &prefix,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::string> lines() const;

 private:
  void readLoop();
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::thread m_reader;
  mutable std::mutex m_mutex;  // guards m_lines and m_replies
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  size_t m_replies = 0;  // replies already handed out
};

// The stack peer program beside the test binaries.
std::string stackPeerPath();

}  // namespace sipstacktest

namespace sipstacktest {

// A kamailio configuration of tests/sipstack/kamailio and what the test fills in.
struct KamailioConfig {
  std::string file = "registrar.cfg.in";
  std::string password;                     // for @PASSWORD@
  std::map<std::string, std::string> fill;  // further @NAME@ texts, by NAME
  std::vector<std::string> defines;         // -A NAME or NAME=value, as the file reads them
};

// Starts kamailio with `config` on 127.0.0.1:*port, UDP and TCP (a free port when *port is 0;
// *port gets it), with its files in `dir` (created when missing; one kamailio per folder). Null
// when it did not come up; kamailioOutput(dir) then says why.
std::unique_ptr<PeerProcess> startKamailio(const KamailioConfig &config,
                                           const std::filesystem::path &dir, uint16_t *port);

// kamailio as a registrar with digest authentication (registrar.cfg.in): startKamailio with the
// password and the configuration's `defines` (CLOSE_AFTER_BINDING, TCP_IDLE_S=seconds).
std::unique_ptr<PeerProcess> startKamailioRegistrar(const std::filesystem::path &dir,
                                                    const std::string &password, uint16_t *port,
                                                    const std::vector<std::string> &defines = {});

// What the kamailio started in `dir` has written.
std::string kamailioOutput(const std::filesystem::path &dir);

}  // namespace sipstacktest

namespace sipstacktest {

// Starts baresip on a free port of 127.0.0.1 (SIP over TCP and UDP, TLS on the next port) with
// its files in `dir`: account <sip:user@127.0.0.1;transport=tcp> answering at once, G.711,
// `audioPlayer` (e.g. "aufile,<dir>/out.wav" or "pulse,SpeakerB") and the WAV `audioSource`;
// `commands` run at start (e.g. "/dial <uri>"). *port gets its SIP port. Null when it did not
// come up.
std::unique_ptr<PeerProcess> startBaresip(const std::filesystem::path &dir, const std::string &user,
                                          const std::string &audioPlayer, const std::string &audioSource,
                                          const std::vector<std::string> &commands, uint16_t *port);

// The DTMF digits whose end baresip has logged so far, in order.
std::string baresipReceivedDigits(const std::string &output);

}  // namespace sipstacktest
