// The sound server's own tools beside our streams, as a reference: pacat plays a tone into a sink
// from far ahead and parec records with the server's default (long) fragments. Neither asks the
// server for a short latency, so a hole they meet is the server's own, not our streams'.
#pragma once

#include "child_process.h"
#include "sipstack/media/signal_analysis.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport {

inline std::vector<std::string> rawFormat(unsigned rate) {
  return {"--raw", "--format=s16le", "--rate=" + std::to_string(rate), "--channels=1"};
}

// A continuous sine played into sink `sink` through pacat, written a second ahead of real time,
// until destroyed.
class ToolTone {
 public:
  ToolTone(const std::string &sink, double freq, double amplitude, unsigned rate, const std::string &logFile)
      : m_child(command(sink, rate), logFile),
        m_thread([this, freq, amplitude, rate] { run(freq, amplitude, rate); }) {}
  ~ToolTone() {
    m_stop = true;
    m_thread.join();
  }

 private:
  static std::vector<std::string> command(const std::string &sink, unsigned rate) {
    std::vector<std::string> argv{"pacat", "--playback", "--device=" + sink};
    for (auto &a : rawFormat(rate)) argv.push_back(a);
    return argv;
  }
  void run(double freq, double amplitude, unsigned rate) {
    const size_t piece = rate / 10;
    size_t written = 0;
    const auto start = Clock::now();
    while (!m_stop) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      while (written < size_t(ms + 1000) * rate / 1000 && !m_stop) {
        const auto v = testsupport::sineWave(freq, amplitude, rate, piece, written);
        if (!m_child.write(v.data(), v.size() * 2)) return;
        written += piece;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Child m_child;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Records source `source` through parec into `file` until finish().
class ToolRecording {
 public:
  ToolRecording(const std::string &source, unsigned rate, const std::string &file)
      : m_child(command(source, rate), file), m_file(file) {}
  // Stops parec; the samples recorded.
  std::vector<int16_t> finish() {
    m_child.stop();
    const std::string bytes = m_child.output();
    std::vector<int16_t> v(bytes.size() / 2);
    std::memcpy(v.data(), bytes.data(), v.size() * 2);
    return v;
  }

 private:
  // parec's own messages stay out of the recording.
  static std::vector<std::string> command(const std::string &source, unsigned rate) {
    std::string line = "exec parec --device=" + source;
    for (auto &a : rawFormat(rate)) line += " " + a;
    return {"sh", "-c", line + " 2>/dev/null"};
  }
  Child m_child;
  std::string m_file;
};

}  // namespace benchsupport
