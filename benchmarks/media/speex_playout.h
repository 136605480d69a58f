// A call's received PCMU played through libspeexdsp's adaptive jitter buffer instead of ours,
// for measuring the two side by side: the same calls as RtpPlayout (receive, starving,
// readFrame), G.711 decoding, a fading repeat for what is missing, the bridge's rate out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace benchsupport {

// Not thread-safe. PCMU (payload type 0) and telephone events (their time played as silence);
// RTP padding is stripped; a new SSRC takes over with its second packet in a row, the buffer
// starting over for it. One buffer tick is one bridge frame (20 ms); the buffer's own steps
// and concealment are 10 ms.
class SpeexPlayout {
 public:
  explicit SpeexPlayout(int eventPayloadType = 101);
  ~SpeexPlayout();
  SpeexPlayout(const SpeexPlayout &) = delete;
  SpeexPlayout &operator=(const SpeexPlayout &) = delete;

  // The times (the simulated clock, microseconds) are RtpPlayout's; the speex buffer keeps its
  // own by its ticks.
  bool receive(const uint8_t *datagram, size_t len, int64_t arrivalUs);
  bool starving() const;
  // ConferenceBridge::kFrameSamples samples at the bridge's rate.
  void readFrame(int16_t *frame, int64_t nowUs);
  // Samples (8 kHz) of concealment played.
  uint64_t concealedSamples() const { return m_concealed; }

 private:
  struct State;
  void conceal(size_t samples);
  void silence(size_t samples);

  std::unique_ptr<State> m_state;
  int m_eventPt;
  std::vector<int16_t> m_decoded;  // 8 kHz, not yet played
  std::vector<int16_t> m_last;     // the last 10 ms decoded, for concealment
  int m_fades = 0;
  uint64_t m_concealed = 0;
};

}  // namespace benchsupport
