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

  // Our offer with the given direction.
  Status makeOffer(MediaDirection direction, std::string *sdp);
  // Reads the peer's offer. statusFromSipCode(488) when it holds no audio stream we can use
  // (port 0 is taken only once an exchange has completed: the peer holds the stream),
  // statusFromSipCode(400) when it does not parse.
  Status receiveOffer(const std::string &sdp);
  // Our answer to the last offer; `wanted` is what we want (SendOnly while we hold).
  Status makeAnswer(MediaDirection wanted, std::string *sdp);
  // Reads the peer's answer to our offer; 488 status when no codec is common.
  Status receiveAnswer(const std::string &sdp);
  // Our last offer was refused or never answered: result() and the direction of our next
  // answer are those of the last completed exchange again, as if the offer had not been made.
  void withdrawOffer();

  // After a completed exchange: the agreed codec, the peer's address and the directions.
  NegotiatedMedia result() const;
  // The direction the peer asked for in its last SDP (SendOnly/Inactive: it holds us). A
  // connection address of 0.0.0.0 or :: takes its receiving away (the old way to hold), port 0
  // makes it Inactive.
  MediaDirection remoteDirection() const;
  // Whether the last exchange agreed on a codec.
  bool hasCommonCodec() const;

 private:
  SdpNegotiator() = default;
  ReHandle<struct sdp_session> m_session;
  struct sdp_media *m_media = nullptr;  // owned by m_session
  bool m_weOffered = false;
  bool m_agreed = false;  // an offer/answer completed: the stream exists
  // Our direction and who offered in the last completed exchange (what withdrawOffer restores).
  enum sdp_dir m_agreedDirection = SDP_SENDRECV;
  bool m_agreedWeOffered = false;
};

std::string mediaDirectionName(MediaDirection direction);

}  // namespace sipstack
