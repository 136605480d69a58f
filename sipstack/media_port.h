// The seam between SIP signalling and the media engine: what a call needs of its audio stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace sipstack {

// One audio format as it appears in SDP (an rtpmap line and its fmtp).
struct AudioFormat {
  std::string name;        // encoding name: "PCMU", "PCMA", "opus", "G729", "telephone-event"
  uint32_t clockRate = 0;  // RTP clock rate in Hz (8000, 48000)
  uint8_t channels = 1;    // 1, or 2 for opus/48000/2
  int payloadType = -1;    // 0..127; static types keep their numbers (PCMU 0, PCMA 8, G729 18)
  std::string fmtp;        // format parameters without "a=fmtp:<pt> ", e.g. "annexb=no"
};

// The outcome of one completed offer/answer for a call's audio stream.
struct NegotiatedMedia {
  AudioFormat codec;           // the first common codec, in the answer's order
  int telephoneEventPt = -1;   // RFC 4733 payload type agreed with the peer, -1 when none
  uint32_t telephoneEventClock = 0;  // its RTP clock rate (the codec's when the peer has one
                                     // at that rate); 0 when there is no telephone event
  std::string remoteHost;      // numeric address of the peer's RTP socket
  uint16_t remotePort = 0;     // 0 when the peer disabled the stream
  bool send = true;            // we transmit (sendrecv or sendonly from our side)
  bool receive = true;         // we play what arrives (sendrecv or recvonly from our side)
  // RTCP (RFC 3550): on the RTP port when both sides agreed to rtcp-mux (RFC 5761), else to the
  // peer's a=rtcp port (RFC 3605) or its RTP port + 1.
  bool rtcpMux = false;
  uint16_t remoteRtcpPort = 0;  // 0 when the peer disabled the stream
};

// One call's audio stream. Created, used and destroyed on the SIP stack's thread (the thread
// that runs the libre main loop); destruction stops the stream and frees its bridge slot.
class CallMedia {
 public:
  virtual ~CallMedia() = default;
  // The local RTP port to put into SDP (RTCP is port + 1).
  virtual uint16_t localRtpPort() const = 0;
  // Applies the result of a completed offer/answer (answer, early media, hold, resume, re-INVITE).
  virtual void update(const NegotiatedMedia &media) = 0;
  // Queues RFC 4733 digits (0-9, *, #, A-D); 0 on success, an errno-style code otherwise.
  virtual int sendDtmf(const std::string &digits) = 0;
  // Conference bridge slot of the stream, -1 while it has no media.
  virtual int bridgeSlot() const = 0;
  // RTP packets received so far (a count that only grows); the stack's media time-out watches
  // it. Any thread.
  virtual uint64_t receivedPackets() const = 0;
};

// Makes the audio streams of calls. The media engine installs one; without it calls still
// negotiate SDP on a reserved port but carry no audio.
class CallMediaFactory {
 public:
  virtual ~CallMediaFactory() = default;
  // `localHost` is the numeric address the call's SIP transport uses. nullptr on failure.
  virtual std::unique_ptr<CallMedia> create(int callId, const std::string &localHost) = 0;
};

}  // namespace sipstack
