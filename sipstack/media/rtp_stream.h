// One call's audio stream: plain RTP over UDP, a codec, a jitter buffer, DTMF events, and a
// slot in the conference bridge.
#pragma once

#include "sipstack/media/conference_bridge.h"
#include "sipstack/media/re_handle.h"
#include "sipstack/media/rtcp_session.h"
#include "sipstack/media_port.h"

#include <chrono>
#include <memory>
#include <string>

struct rtp_sock;

namespace sipstack::media {

class StreamPort;

// How a call's media stands after an offer/answer, in the order of the stack's media-status
// numbers: no media, media flowing, held by us, held by the peer, failed.
enum class CallMediaStatus : int { None = 0, Active = 1, LocalHold = 2, RemoteHold = 3, Error = 4 };

// The status for `media` (the last completed offer/answer; nullptr before the first).
// `holdRequested` tells whether our side asked for the hold (decides an "inactive" stream).
CallMediaStatus callMediaStatus(const NegotiatedMedia *media, bool holdRequested);

class RtpStream : public CallMedia {
 public:
  // Opens the RTP socket and the RTCP one on the port above on `localHost`. Returns nullptr
  // when the pair could not be opened. `callId` only names the stream; RTCP reports go about
  // every `rtcpInterval` (tests shorten it). libre thread only, as every member function.
  static std::unique_ptr<RtpStream> open(std::shared_ptr<ConferenceBridge> bridge, int callId,
                                         const std::string &localHost,
                                         std::chrono::milliseconds rtcpInterval = RtcpSession::kDefaultInterval);
  ~RtpStream() override;

  uint16_t localRtpPort() const override;
  void update(const NegotiatedMedia &media) override;
  int sendDtmf(const std::string &digits) override;
  int bridgeSlot() const override { return m_slot; }
  uint64_t receivedPackets() const override;

  // Status of the last update(): 0, or kMediaCodecUnsupported / kMediaBridgeFull.
  int lastUpdateStatus() const { return m_updateStatus; }

 private:
  explicit RtpStream(std::shared_ptr<ConferenceBridge> bridge);
  // libre's receive handler; never called (the socket is read by the bridge's clock thread).
  static void handleRtp(const struct sa *src, const struct rtp_header *hdr, struct mbuf *mb, void *self);
  void leaveBridge();

  std::shared_ptr<ConferenceBridge> m_bridge;  // shared, so a stream may outlive its engine
  ReHandle<struct rtp_sock> m_rtp;
  std::shared_ptr<StreamPort> m_port;
  int m_slot = -1;
  int m_updateStatus = 0;
};

}  // namespace sipstack::media
