// A private PulseAudio daemon for tests: own runtime folder and socket, null sinks, stopped
// with the object. Points this process (and the tools it starts) at it through PULSE_SERVER.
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

class PulseServer {
 public:
  // Starts the daemon with one null sink per name (description = name); check ok(). An idle
  // null sink renders in 2-second blocks, so a stream opened on it would wait that long: each
  // sink's monitor is kept recorded at low latency for the server's life.
  explicit PulseServer(const std::vector<std::string> &sinks);
  // Stops the daemon (only the one it started) and restores PULSE_SERVER.
  ~PulseServer();
  PulseServer(const PulseServer &) = delete;
  PulseServer &operator=(const PulseServer &) = delete;

  bool ok() const { return m_pid > 0 && m_ready; }
  // Runs pactl against this server with a time-out; returns its standard output, "" on failure.
  std::string pactl(const std::vector<std::string> &args, bool *success = nullptr) const;
  // Loads another null sink; returns its module index, -1 on failure.
  int addNullSink(const std::string &name);
  bool removeModule(int module);
  bool setDefaultSink(const std::string &name);

 private:
  TempDir m_dir;
  std::shared_ptr<platform::audio::PulseContext> m_keeperContext;
  std::vector<std::unique_ptr<platform::audio::PcmCapture>> m_keepers;
  pid_t m_pid = -1;
  bool m_ready = false;
  std::string m_socket;
  std::string m_oldServer;
  bool m_hadOldServer = false;
};

}  // namespace testsupport
