// RFC 4733 telephone events for DTMF digits: 160 ms per digit, queued, sent in 20 ms steps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sipstack::media {

class DtmfSender {
 public:
  static constexpr unsigned kDigitMs = 160;
  static constexpr unsigned kGapMs = 40;      // audio between two digits
  static constexpr unsigned kEndRepeats = 3;  // the end packet is sent three times
  static constexpr uint8_t kVolume = 10;      // -10 dBm0

  using Payload = std::array<uint8_t, 4>;
  // What one 20 ms step sends instead of audio.
  struct Step {
    bool active = false;               // false: send audio as usual
    bool marker = false;               // first packet of an event
    uint32_t timestamp = 0;            // RTP timestamp of the event (its start)
    std::vector<Payload> payloads;     // one packet each
  };

  // `clockRate` is the RTP clock of the stream (timestamps and durations use it).
  explicit DtmfSender(uint32_t clockRate) : m_clockRate(clockRate) {}

  // True when every character is 0-9, *, #, A-D or a-d (and there is at least one).
  static bool validDigits(const std::string &digits);
  // Event code of a valid digit (0-9 -> 0-9, * -> 10, # -> 11, A-D -> 12-15).
  static uint8_t eventCode(char digit);

  // Appends digits (validDigits must hold) to the queue.
  void queue(const std::string &digits);
  bool idle() const { return m_queue.empty() && !m_inEvent && m_gapLeft == 0; }
  // Advances by one 20 ms frame whose audio would carry RTP timestamp `frameTimestamp`.
  Step step(uint32_t frameTimestamp);

 private:
  uint32_t m_clockRate;
  std::deque<char> m_queue;
  bool m_inEvent = false;
  uint8_t m_code = 0;
  uint32_t m_eventTs = 0;
  uint32_t m_elapsed = 0;  // event duration so far, in clock units
  unsigned m_gapLeft = 0;  // frames of audio before the next digit
};

}  // namespace sipstack::media
