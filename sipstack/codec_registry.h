// The audio codecs the stack offers, with their priorities and parameters (shared with media).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sipstack/media_port.h"
#include "sipstack/status.h"

namespace sipstack {

// Encoder and decoder settings of one codec.
struct CodecParam {
  uint32_t clockRate = 0;   // fixed by the codec
  uint8_t channels = 1;     // fixed by the codec
  uint32_t avgBitrate = 0;  // bits per second
  uint32_t maxBitrate = 0;
  uint16_t frameMs = 20;    // packet time, 10..120 in steps of 10
  bool vad = true;          // voice-activity detection
  bool plc = true;          // packet-loss concealment
  std::string fmtp;         // SDP format parameters, e.g. "annexb=no"
};

// One codec as listed: id "name/clock/channels", priority 0..255 (0: not offered).
struct CodecEntry {
  std::string id;
  uint8_t priority = 0;
  std::string description;
};

// The process-wide list of codecs. Every member may be called from any thread; one mutex guards
// the list. Listing and offers are ordered by priority, highest first, equal priorities in the
// order PCMU, PCMA, opus, G729.
class CodecRegistry {
 public:
  static CodecRegistry &instance();

  // The codecs in offer order, disabled ones (priority 0) last.
  std::vector<CodecEntry> enumerate() const;
  // Sets the priority of every codec whose id starts with idPrefix (case-insensitive, e.g.
  // "PCMU" or "opus/48000/2"). kErrNotFound when none matches; kErrInvalidArgument for "".
  Status setPriority(const std::string &idPrefix, uint8_t priority);
  // Parameters of the codec whose id starts with idPrefix; kErrNotFound otherwise.
  Status getParam(const std::string &idPrefix, CodecParam *param) const;
  // Stores parameters; clock rate and channels must stay as they are, frameMs 10..120 in steps
  // of 10, fmtp at most 256 printable characters (kErrInvalidArgument otherwise).
  Status setParam(const std::string &idPrefix, const CodecParam &param);
  // The formats of an SDP offer: every codec with a priority above 0 in priority order, then
  // telephone-event/8000 (payload type 101) and, when a 48 kHz codec is offered,
  // telephone-event/48000 (102), so that events can run at the codec's clock. Empty codec part
  // when every codec is disabled.
  std::vector<AudioFormat> offerFormats() const;
  // Restores the built-in list (all codecs enabled, default parameters).
  void resetToDefaults();

 private:
  struct Codec {
    std::string id;
    std::string description;
    uint8_t priority;
    int order;  // registration order, breaks priority ties
    AudioFormat format;
    CodecParam param;
  };
  CodecRegistry();
  std::vector<const Codec *> sortedLocked() const;
  Codec *findLocked(const std::string &idPrefix);

  mutable std::mutex m_mutex;  // guards m_codecs
  std::vector<Codec> m_codecs;
};

// Payload types of telephone-event in our offers (8 kHz and 48 kHz clocks).
inline constexpr int kTelephoneEventPt = 101;
inline constexpr int kTelephoneEvent48kPt = 102;

}  // namespace sipstack
