// A private sound server that speaks the Pulse protocol, for tests: PulseAudio, or PipeWire with
// WirePlumber and pipewire-pulse on a session bus of their own. Own runtime folder and socket,
// null sinks, stopped with the object. Points this process (and the tools it starts) at it
// through PULSE_SERVER.
#pragma once

#include "support/temp_dir.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::audio {
class PulseContext;
class PcmCapture;
}  // namespace platform::audio

namespace testsupport {

enum class SoundServerKind { PulseAudio, PipeWire };

// "PulseAudio" or "PipeWire": for the names of table-driven test cases.
const char *soundServerName(SoundServerKind kind);

// The server kinds a test runs on, as a table: every kind by default, or only those named in
// KALMI_SOUND_SERVERS (comma-separated names as soundServerName() gives them).
std::vector<SoundServerKind> soundServerKinds();

class SoundServer {
 public:
  // Sets PULSE_SERVER to the server's socket and, unless `startNow` is false (a test of a
  // program that is up before its sound server), starts the server with one null sink per name
  // (description = name); check ok(). An idle PulseAudio null sink renders in 2-second blocks,
  // so a stream opened on it would wait that long: each sink's monitor is kept recorded at low
  // latency while the server runs.
  SoundServer(SoundServerKind kind, const std::vector<std::string> &sinks, bool startNow = true);
  // Stops the server processes (only those it started) and restores PULSE_SERVER.
  ~SoundServer();
  SoundServer(const SoundServer &) = delete;
  SoundServer &operator=(const SoundServer &) = delete;

  SoundServerKind kind() const { return m_kind; }
  bool ok() const { return m_ready; }
  // Starts the server (again) with the null sinks given at construction, on the same socket;
  // true once it answers with every sink present. Sinks added later are not made again.
  bool start();
  // Stops the server: SIGTERM (a restart), or SIGKILL when `crash` (a crash). The session bus
  // stays. The socket is gone until start().
  void stop(bool crash = false);

  // Runs pactl against this server with a time-out; returns its standard output, "" on failure.
  std::string pactl(const std::vector<std::string> &args, bool *success = nullptr) const;
  // The latency a stream asked of PipeWire, in ms: its node's latency as pipewire-pulse lists
  // it (node.latency = "320/16000"), which sets the cycle of the device's graph. `list` is
  // "sink-inputs" or "source-outputs"; -1 when no stream of that media name lists one (as on
  // PulseAudio).
  double streamLatencyMs(const std::string &list, const std::string &mediaName) const;
  // Moves the playback stream of media name `mediaName` to sink `sink`, as the server does when
  // a device comes and becomes the default; false when there is no such stream or sink.
  bool moveSinkInput(const std::string &mediaName, const std::string &sink) const;
  // Loads another null sink; returns its module index, -1 on failure.
  int addNullSink(const std::string &name);
  bool removeModule(int module);
  bool setDefaultSink(const std::string &name);

 private:
  pid_t spawn(const std::vector<std::string> &argv) const;
  // What pactl lists of the stream of `mediaName` in `list` ("sink-inputs", "source-outputs"),
  // from its number (" #3") to the next stream's heading; "" when there is none.
  std::string streamBlock(const std::string &list, const std::string &mediaName) const;
  bool startSessionBus();
  bool waitReady();
  void writePipeWireSinks() const;
  void keepSinksAwake();
  void reportFailedStart() const;

  SoundServerKind m_kind;
  std::vector<std::string> m_sinks;
  TempDir m_dir;
  std::string m_socket;
  std::string m_bus;  // session bus address (PipeWire only)
  pid_t m_busPid = -1;
  std::vector<pid_t> m_pids;  // the server's processes, in start order
  bool m_ready = false;
  bool m_startedBefore = false;
  std::shared_ptr<platform::audio::PulseContext> m_keeperContext;
  std::vector<std::unique_ptr<platform::audio::PcmCapture>> m_keepers;
  std::string m_oldServer;
  bool m_hadOldServer = false;
};

// The PulseAudio server most tests use.
class PulseServer : public SoundServer {
 public:
  explicit PulseServer(const std::vector<std::string> &sinks) : SoundServer(SoundServerKind::PulseAudio, sinks) {}
};

}  // namespace testsupport
