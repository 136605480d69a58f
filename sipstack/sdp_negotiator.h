// SDP offer/answer for one call's audio stream.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sipstack/media_port.h"
#include "sipstack/re_handle.h"
#include "sipstack/status.h"

namespace sipstack {

enum class MediaDirection { Inactive = 0, RecvOnly = 1, SendOnly = 2, SendRecv = 3 };

// Builds our offers and answers and reads the peer's; libre thread only.
class SdpNegotiator {
 public:
  // localHost: numeric address for the c= line; rtpPort: our RTP port (> 0); formats: what we
  // can use, in preference order. kErrInvalidArgument for a bad address or port.
  static Status create(const std::string &localHost, uint16_t rtpPort,
                       const std::vector<AudioFormat> &formats,
                       std::unique_ptr<SdpNegotiator> *out);

  // Our offer with the given direction, always in RTP/AVP (whatever profile the peer offered in
  // before) and without rtcp-mux.
  Status makeOffer(MediaDirection direction, std::string *sdp);
  // Reads the peer's offer. Our stream takes the first audio line in RTP/AVP or RTP/AVPF (feedback
  // attributes, ICE attributes and anything else we do not know are ignored); a line in
  // RTP/SAVP, RTP/SAVPF, UDP/TLS/RTP/SAVPF or any other profile is answered with port 0.
  // statusFromSipCode(488) when it holds no audio stream we can use (no line in those profiles,
  // our stream's line moved to another profile in a re-offer, no common codec; port 0 is taken
  // only once an exchange has completed: the peer holds the stream), statusFromSipCode(400) when
  // it does not parse. On any error nothing changes: result(), remoteDirection(),
  // hasCommonCodec() and our next offer are what they were before the call.
  Status receiveOffer(const std::string &sdp);
  // Our answer to the last offer accepted; `wanted` is what we want (SendOnly while we hold). It
  // is in the offer's profile (RTP/AVP or RTP/AVPF, without a=rtcp-fb) and carries a=rtcp-mux
  // when the offer did.
  Status makeAnswer(MediaDirection wanted, std::string *sdp);
  // Reads the peer's answer to our offer. kSuccess: the exchange completed, result() holds it.
  // An error status means the answer cannot be used: statusFromSipCode(400) when it does not
  // parse, statusFromSipCode(488) when it has no audio line for our stream, disables our stream
  // (port 0), changes its profile or names no codec we offered. The state is then as if our
  // offer had been withdrawn (withdrawOffer()): result(), remoteDirection() and our next offer
  // and answer are those of the last completed exchange (nothing at all before the first one).
  // The caller still has to settle the exchange with the peer: the peer believes the answer
  // stands, so a new offer (or ending the call) must follow.
  Status receiveAnswer(const std::string &sdp);
  // Our last offer was refused or never answered: result() and the direction of our next
  // answer are those of the last completed exchange again, as if the offer had not been made.
  void withdrawOffer();

  // After a completed exchange: the agreed codec, the peer's address and the directions; RTCP:
  // `remoteRtcpPort` is the peer's a=rtcp port, else its RTP port + 1 (0 while it disables the
  // stream), `rtcpMux` whether the peer's last SDP (its offer, which our answer then accepts, or
  // its answer to ours) says a=rtcp-mux.
  NegotiatedMedia result() const;
  // The direction the peer asked for in its last SDP (SendOnly/Inactive: it holds us). A
  // connection address of 0.0.0.0 or :: takes its receiving away (the old way to hold), port 0
  // makes it Inactive.
  MediaDirection remoteDirection() const;
  // Whether the last exchange agreed on a codec.
  bool hasCommonCodec() const;

 private:
  SdpNegotiator() = default;
  // Decodes and checks the peer's SDP; leaves the session as it was on any error.
  Status receive(const std::string &sdp, bool offer);
  Status decodeAndCheck(const std::string &sdp, bool offer);
  // The position of our stream among the media lines of the peer's last SDP, -1 when none.
  int streamIndex() const;
  ReHandle<struct sdp_session> m_session;
  struct sdp_media *m_media = nullptr;  // owned by m_session
  bool m_weOffered = false;
  bool m_agreed = false;  // an offer/answer completed: the stream exists
  // Our direction and who offered in the last completed exchange (what withdrawOffer restores).
  enum sdp_dir m_agreedDirection = SDP_SENDRECV;
  bool m_agreedWeOffered = false;
  // The peer's SDP accepted last (after leaving out unreadable formats) and whether it was an
  // offer: what a refused one is undone to.
  std::string m_remoteSdp;
  bool m_remoteWasOffer = false;
  // The profile of the peer's line for our stream in its last offer: what our answer says.
  std::string m_profile;
};

std::string mediaDirectionName(MediaDirection direction);

}  // namespace sipstack
