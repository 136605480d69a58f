// libFuzzer target for SDP offer/answer: a peer's offers and answers as arbitrary text, read
// through the negotiator's public interface in the orders a call goes through.
//
// Input: one control byte, then up to two SDP texts separated by a NUL byte.
//   bits 0-1  scenario: 0 the peer offers, 1 we offer and the peer answers, then we offer again
//             and the peer answers with the second text (our re-INVITE), 2 the peer offers and
//             then offers again (re-INVITE), 3 we offer, the peer answers, then re-offers
//   bits 2-3  the direction we want in our answers and offers
//   bits 4-7  codecs left out of our list (one bit each, in offer order)
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <strings.h>

extern "C" {
#include <re.h>
}

#include "sipstack/codec_registry.h"
#include "sipstack/media/audio_codec.h"
#include "sipstack/media/rtp_stream.h"
#include "sipstack/sdp_negotiator.h"

using namespace sipstack;

namespace {

std::vector<AudioFormat> ourFormats(unsigned leaveOut) {
  std::vector<AudioFormat> formats;
  unsigned bit = 0;
  for (const AudioFormat &f : CodecRegistry::instance().offerFormats()) {
    const bool codec = f.payloadType != kTelephoneEventPt;
    if (codec && (leaveOut >> bit++ & 1)) continue;
    formats.push_back(f);
  }
  return formats;
}

// Checks built with -DKALMI_SDP_FUZZ_STRICT (the default) for faults the negotiator once had: an
// offer with a disabled or unreadable m= line (port 0, which is also what a garbled port gives)
// accepted with no codec, and an answer echoing that line so that it need not read back; a format
// the peer maps to another codec under one of our payload numbers (a=rtpmap:18 iLBC/8000) agreed
// on by the number alone; and payload type numbers taken over without a range check.
#ifdef KALMI_SDP_FUZZ_STRICT
constexpr bool kStrict = true;
#else
constexpr bool kStrict = false;
#endif

bool isDirection(MediaDirection d) {
  return d == MediaDirection::Inactive || d == MediaDirection::RecvOnly || d == MediaDirection::SendOnly ||
         d == MediaDirection::SendRecv;
}

bool isRtpPayloadType(int pt) { return pt >= 0 && pt <= 127; }

std::string lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether an SDP text has an m= line with port 0.
bool hasDisabledStream(const std::string &sdp) {
  for (std::size_t line = 0; line < sdp.size();) {
    std::size_t end = sdp.find('\n', line);
    if (end == std::string::npos) end = sdp.size();
    if (sdp.compare(line, 2, "m=") == 0) {
      const std::size_t space = sdp.find(' ', line);
      if (space < end && sdp.compare(space, 3, " 0 ") == 0) return true;
    }
    line = end + 1;
  }
  return false;
}

// What must hold after any exchange, agreed or not.
void checkState(const SdpNegotiator &neg) {
  if (!isDirection(neg.remoteDirection())) std::abort();
  if (mediaDirectionName(neg.remoteDirection()).empty()) std::abort();
  const NegotiatedMedia media = neg.result();
  if (kStrict && media.telephoneEventPt != -1 && !isRtpPayloadType(media.telephoneEventPt)) std::abort();
  if (media.remoteHost.size() > 63) std::abort();
}

// Everything the negotiator reports, to show that a refused SDP changes none of it.
struct Reported {
  NegotiatedMedia media;
  MediaDirection direction;
  bool common;
};

Reported reported(const SdpNegotiator &neg) { return {neg.result(), neg.remoteDirection(), neg.hasCommonCodec()}; }

bool operator==(const AudioFormat &a, const AudioFormat &b) {
  return a.name == b.name && a.clockRate == b.clockRate && a.channels == b.channels &&
         a.payloadType == b.payloadType && a.fmtp == b.fmtp;
}

bool operator==(const Reported &a, const Reported &b) {
  const NegotiatedMedia &x = a.media, &y = b.media;
  return x.codec == y.codec && x.telephoneEventPt == y.telephoneEventPt &&
         x.telephoneEventClock == y.telephoneEventClock && x.remoteHost == y.remoteHost &&
         x.remotePort == y.remotePort && x.send == y.send && x.receive == y.receive && x.rtcpMux == y.rtcpMux &&
         x.remoteRtcpPort == y.remoteRtcpPort && a.direction == b.direction && a.common == b.common;
}

// The outcome as the call's audio stream takes it: the media status, and a codec made from the
// peer's format and parameters (Opus reads its fmtp).
void checkMediaTakesIt(const NegotiatedMedia &media) {
  const media::CallMediaStatus status = media::callMediaStatus(&media, false);
  if (media.remotePort == 0) {
    if (status != media::CallMediaStatus::None) std::abort();
    return;
  }
  const bool supported = media::isSupportedCodec(media.codec);
  if (supported != (status != media::CallMediaStatus::Error)) std::abort();
  if (supported && !media::makeAudioCodec(media.codec)) std::abort();
}

// After an accepted offer or answer one of our codecs has been agreed, unless the peer disabled
// the stream of a call whose audio was agreed before (port 0: a hold), which needs no codec.
void checkAgreed(const SdpNegotiator &neg, const std::vector<AudioFormat> &formats, bool agreedBefore) {
  const NegotiatedMedia media = neg.result();
  checkMediaTakesIt(media);
  if (media.remotePort == 0 && agreedBefore) return;
  if (!neg.hasCommonCodec()) std::abort();
  if (!kStrict) return;
  if (!isRtpPayloadType(media.codec.payloadType)) std::abort();
  for (const AudioFormat &f : formats) {
    if (strcasecmp(f.name.c_str(), media.codec.name.c_str()) == 0 && f.clockRate == media.codec.clockRate) return;
  }
  std::abort();
}

// The peer offers `offer`; on acceptance our answer must be SDP that reads back (as the offer
// of a peer with our own codec list: an answer only fits the offer it answers). True when the
// exchange agreed; `agreedBefore` says whether an earlier one of the call did.
bool peerOffers(SdpNegotiator &neg, const std::string &offer, MediaDirection wanted,
                const std::vector<AudioFormat> &formats, bool agreedBefore = false) {
  const Reported before = reported(neg);
  const Status s = neg.receiveOffer(offer);
  checkState(neg);
  if (s != kSuccess) {
    if (s != statusFromSipCode(400) && s != statusFromSipCode(488)) std::abort();
    // A refused offer changes nothing.
    if (kStrict && !(reported(neg) == before)) std::abort();
    return false;
  }
  checkAgreed(neg, formats, agreedBefore);
  std::string answer;
  if (neg.makeAnswer(wanted, &answer) != kSuccess || answer.empty()) std::abort();
  checkState(neg);
  // The answer names the agreed codec under the agreed number, as the media will use it.
  const NegotiatedMedia media = neg.result();
  if (kStrict && media.remotePort != 0 &&
      lower(answer).find(lower("a=rtpmap:" + std::to_string(media.codec.payloadType) + " " + media.codec.name +
                               "/" + std::to_string(media.codec.clockRate))) == std::string::npos)
    std::abort();

  if (!kStrict && hasDisabledStream(answer)) return true;
  std::unique_ptr<SdpNegotiator> peer;
  if (SdpNegotiator::create("127.0.0.2", 5000, formats, &peer) != kSuccess) std::abort();
  if (peer->receiveOffer(answer) == statusFromSipCode(400)) std::abort();
  checkState(*peer);
  return true;
}

// We offer and the peer answers `answer`; an answer we cannot use leaves everything as it was
// before our offer (as if it had been withdrawn), and our next offer reads the same.
bool weOffer(SdpNegotiator &neg, const std::string &answer, MediaDirection wanted,
             const std::vector<AudioFormat> &formats) {
  const Reported before = reported(neg);
  std::string offer;
  if (neg.makeOffer(wanted, &offer) != kSuccess || offer.empty()) std::abort();
  const Status s = neg.receiveAnswer(answer);
  checkState(neg);
  if (s == kSuccess) {
    checkAgreed(neg, formats, false);
    return true;
  }
  if (s != statusFromSipCode(400) && s != statusFromSipCode(488)) std::abort();
  if (kStrict && !(reported(neg) == before)) std::abort();
  std::string again;
  if (neg.makeOffer(wanted, &again) != kSuccess) std::abort();
  // The same offer but for the origin line's version.
  if (kStrict && again.substr(again.find("s=")) != offer.substr(offer.find("s="))) std::abort();
  neg.withdrawOffer();
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (libre_init() != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned control = data[0];
  const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string first = rest.substr(0, nul);
  const std::string second = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
  const auto wanted = static_cast<MediaDirection>(control >> 2 & 3);
  const std::vector<AudioFormat> formats = ourFormats(control >> 4);

  std::unique_ptr<SdpNegotiator> neg;
  if (SdpNegotiator::create("127.0.0.1", 4000, formats, &neg) != kSuccess) std::abort();
  switch (control & 3) {
    case 0:
      peerOffers(*neg, first, wanted, formats);
      break;
    case 1:
      weOffer(*neg, first, wanted, formats);
      weOffer(*neg, second, wanted, formats);
      break;
    case 2: {
      const bool agreed = peerOffers(*neg, first, wanted, formats);
      peerOffers(*neg, second, wanted, formats, agreed);
      break;
    }
    default: {
      const bool agreed = weOffer(*neg, first, wanted, formats);
      peerOffers(*neg, second, wanted, formats, agreed);
      break;
    }
  }
  return 0;
}
