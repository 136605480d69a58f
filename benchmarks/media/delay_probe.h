// Delay probes for the media benchmarks: a loud burst after a quiet lead, sent into a sound
// device or as PCMU RTP, and the moment it shows up in a recording or an RTP stream.
#pragma once

#include "platform/audio/pcm_stream.h"
#include "sipstack/media/g711.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace benchsupport {

using Clock = std::chrono::steady_clock;

using sipstack::media::g711::linearToUlaw;
using sipstack::media::g711::ulawToLinear;

// A UDP socket on 127.0.0.1 for RTP in and out.
struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Udp() {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    port = ntohs(sin.sin_port);
  }
  ~Udp() { ::close(fd); }
};

constexpr int16_t kLoud = 12000;
constexpr int kThreshold = 4000;
constexpr int kLeadMs = 600;  // quiet before the burst, so that every stream runs steadily

inline int16_t burstSample(size_t i) { return (i / 8) % 2 ? kLoud : -kLoud; }

// When a burst was sent and when it was seen; both steady-clock nanoseconds, 0 while unknown.
struct Burst {
  std::atomic<int64_t> sent{0}, seen{0};
  double ms() const { return seen && sent ? double(seen - sent) / 1e6 : -1; }
};
inline int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Writes quiet 20 ms frames for kLeadMs, then loud ones for 200 ms, paced in real time. Where a
// burst falls within the user agent's 20 ms frames moves its first packet by up to a frame, the
// same for every burst of a call (capture to RTP read 20 or 40 ms by it): each burst starts a
// fifth of a frame further into its first loud frame than the last one did, so that the median
// of five is that of the frame's phases. The pace itself goes on unbroken, as the queue the
// feed keeps in the server counts in every figure.
inline void feedBurst(platform::audio::PcmPlayback &play, Burst &b) {
  static std::atomic<unsigned> bursts{0};
  const size_t into = (bursts++ % 5) * 64;
  std::vector<int16_t> quiet(320, 0), loud(320), first(320, 0);
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = burstSample(i);
  for (size_t i = into; i < first.size(); ++i) first[i] = burstSample(i - into);
  auto next = Clock::now();
  for (int t = 0; t < kLeadMs + 200; t += 20) {
    const bool isLoud = t >= kLeadMs;
    const bool isFirst = t == kLeadMs;
    if (isFirst) b.sent = nowNs() + int64_t(into) * 1000000 / 16;
    play.write(isFirst ? first.data() : isLoud ? loud.data() : quiet.data(), 320);
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
}

// Sends PCMU RTP packets to `port` with the same pattern.
inline void sendBurst(int fd, uint16_t port, Burst &b) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  uint8_t pkt[12 + 160];
  auto next = Clock::now();
  // One sender across bursts: sequence numbers and timestamps go on from the last burst.
  static std::atomic<uint32_t> sent{0};
  for (int t = 0; t < kLeadMs + 200; t += 20) {
    bool isLoud = t >= kLeadMs;
    const uint32_t i = sent++;
    uint16_t seq = uint16_t(i);
    uint32_t ts = i * 160;
    pkt[0] = 0x80;
    pkt[1] = 0;
    pkt[2] = uint8_t(seq >> 8);
    pkt[3] = uint8_t(seq);
    for (int k = 0; k < 4; ++k) pkt[4 + k] = uint8_t(ts >> (24 - 8 * k));
    for (int k = 0; k < 4; ++k) pkt[8 + k] = uint8_t(0x4321u >> (24 - 8 * k));
    for (int k = 0; k < 160; ++k) pkt[12 + k] = linearToUlaw(isLoud ? burstSample(size_t(k)) : 0);
    if (isLoud && !b.sent) b.sent = nowNs();
    sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
}

// Marks the first loud sample read from `cap` after the burst was sent.
inline void watchCapture(platform::audio::PcmCapture &cap, Burst &b) {
  std::vector<int16_t> buf(320);
  auto until = Clock::now() + std::chrono::milliseconds(kLeadMs + 3000);
  while (Clock::now() < until) {
    size_t n = cap.read(buf.data(), buf.size());
    bool loud = false;
    for (size_t i = 0; i < n; ++i) loud = loud || std::abs(buf[i]) > kThreshold;
    if (loud && b.sent) {
      b.seen = nowNs();
      return;
    }
    if (n == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// Marks the first loud PCMU packet arriving at `fd`.
inline void watchRtp(int fd, Burst &b) {
  std::vector<uint8_t> pkt(2048);
  auto until = Clock::now() + std::chrono::milliseconds(kLeadMs + 3000);
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = recv(fd, pkt.data(), pkt.size(), 0);
    for (ssize_t i = 12; i < n; ++i)
      if (std::abs(ulawToLinear(pkt[size_t(i)])) > kThreshold && b.sent) {
        b.seen = nowNs();
        return;
      }
  }
}

template <typename Send, typename Watch>
double measureOnce(Send send, Watch watch) {
  Burst b;
  std::thread w([&] { watch(b); });
  send(b);
  w.join();
  return b.ms();
}

// The median of `runs` measurements (a single burst may meet a late cycle).
template <typename Send, typename Watch>
double measure(Send send, Watch watch, int runs = 5) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) ms.push_back(measureOnce(send, watch));
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace benchsupport
