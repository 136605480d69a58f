// Offer/answer: codec choice, directions and hold, refused offers.
#include "sipstack/sdp_negotiator.h"

#include <gtest/gtest.h>

#include "sipstack/codec_registry.h"
#include "sipstack/loop_thread.h"

using namespace sipstack;

namespace {

std::string peerSdp(const std::string &formats, const std::string &rtpmaps,
                    const std::string &direction, int port = 7000,
                    const std::string &host = "127.0.0.2") {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 " + host + "\r\nt=0 0\r\n"
         "m=audio " + std::to_string(port) + " RTP/AVP " + formats + "\r\n" + rtpmaps +
         (direction.empty() ? "" : "a=" + direction + "\r\n");
}

// A negotiator on 127.0.0.1:4000 with the codecs we offer. Run on the libre thread.
Status ourNegotiator(std::unique_ptr<SdpNegotiator> *neg) {
  return SdpNegotiator::create("127.0.0.1", 4000, CodecRegistry::instance().offerFormats(), neg);
}

// libre objects live on a libre thread; run each case there.
class SdpNegotiatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m_loop.start([] { return kSuccess; }), kSuccess); }
  void TearDown() override { m_loop.stop([] { re_cancel(); }, [] {}); }
  Status onLoop(const std::function<Status()> &fn) { return m_loop.call(fn); }
  // Runs `test` on the libre thread with a new negotiator of ours: the test's status, or why
  // there was none.
  Status withNegotiator(const std::function<Status(SdpNegotiator *)> &test) {
    return onLoop([&] {
      std::unique_ptr<SdpNegotiator> neg;
      const Status s = ourNegotiator(&neg);
      return s == kSuccess ? test(neg.get()) : s;
    });
  }
  LoopThread m_loop;
};

TEST_F(SdpNegotiatorTest, AnswerPicksOurFirstCommonCodecAndMirrorsHold) {
  struct Case {
    const char *name;
    std::string offer;
    std::string codec;
    MediaDirection remote;
    bool send, receive;
    std::string answerDirection;
  };
  const Case cases[] = {
      {"sendrecv PCMA only", peerSdp("8 101", "a=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n", ""),
       "PCMA", MediaDirection::SendRecv, true, true, "a=sendrecv"},
      {"peer holds with sendonly", peerSdp("0", "a=rtpmap:0 PCMU/8000\r\n", "sendonly"), "PCMU",
       MediaDirection::SendOnly, false, true, "a=recvonly"},
      {"peer inactive", peerSdp("0 8", "", "inactive"), "PCMU", MediaDirection::Inactive, false,
       false, "a=inactive"},
      {"opus dynamic type", peerSdp("96", "a=rtpmap:96 opus/48000/2\r\n", ""), "opus",
       MediaDirection::SendRecv, true, true, "a=sendrecv"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(withNegotiator([&](SdpNegotiator *neg) {
      Status s = neg->receiveOffer(c.offer);
      if (s != kSuccess) return s;
      std::string answer;
      s = neg->makeAnswer(MediaDirection::SendRecv, &answer);
      if (s != kSuccess) return s;
      EXPECT_NE(answer.find(c.answerDirection), std::string::npos) << answer;
      EXPECT_EQ(neg->remoteDirection(), c.remote);
      const NegotiatedMedia media = neg->result();
      EXPECT_EQ(media.codec.name, c.codec);
      EXPECT_EQ(media.remoteHost, "127.0.0.2");
      EXPECT_EQ(media.remotePort, 7000);
      EXPECT_EQ(media.send, c.send);
      EXPECT_EQ(media.receive, c.receive);
      return kSuccess;
    }), kSuccess);
  }
}

TEST_F(SdpNegotiatorTest, OffersWithoutCommonCodecOrThatDoNotParseAreRefused) {
  ASSERT_EQ(withNegotiator([](SdpNegotiator *neg) {
    EXPECT_EQ(neg->receiveOffer(peerSdp("97", "a=rtpmap:97 iLBC/8000\r\n", "")), statusFromSipCode(488));
    EXPECT_NE(neg->receiveOffer("garbage"), kSuccess);
    EXPECT_NE(neg->receiveOffer(""), kSuccess);
    EXPECT_NE(neg->receiveOffer("v=0\r\nm=audio 0 RTP/AVP\r\n"), kSuccess);
    return kSuccess;
  }), kSuccess);
}

TEST_F(SdpNegotiatorTest, MalformedOrMisnamedOffersAreRefusedOrMatchedByName) {
  struct Case {
    const char *name;
    std::string offer;
    Status status;
    std::string codec;  // when accepted
  };
  const Case cases[] = {
      {"disabled stream", peerSdp("18", "", "", 0), statusFromSipCode(488), ""},
      {"static number renamed to a codec we lack", peerSdp("18", "a=rtpmap:18 iLBC/8000\r\n", ""),
       statusFromSipCode(488), ""},
      {"PCMU number named PCMA", peerSdp("0 8", "a=rtpmap:0 PCMA/8000\r\na=rtpmap:8 PCMA/8000\r\n", ""), kSuccess,
       "PCMA"},
      {"payload number beyond 127", peerSdp("300 0", "a=rtpmap:300 opus/48000/2\r\n", ""), statusFromSipCode(400), ""},
      {"payload number with a leading zero", peerSdp("08", "", ""), statusFromSipCode(400), ""},
      {"media line without transport", "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\nm=audio 2 \r\n",
       statusFromSipCode(400), ""},
      {"NUL byte", peerSdp("0", "", "") + std::string(1, '\0') + "m=video 0 x\r\n", statusFromSipCode(400), ""},
      {"unknown format without clock rate beside PCMU",
       peerSdp("97 0", "a=rtpmap:97 iLBC\r\na=fmtp:97 mode=30\r\na=rtpmap:0 PCMU/8000\r\n", ""), kSuccess,
       "PCMU"},
      {"only a format without clock rate", peerSdp("97", "a=rtpmap:97 iLBC\r\n", ""), statusFromSipCode(488), ""},
      {"rtpmap with a clock that is no number", peerSdp("96 8", "a=rtpmap:96 opus/fast/2\r\n", ""), kSuccess,
       "PCMA"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(withNegotiator([&](SdpNegotiator *neg) {
      EXPECT_EQ(neg->receiveOffer(c.offer), c.status);
      if (c.status != kSuccess) return kSuccess;
      const NegotiatedMedia media = neg->result();
      EXPECT_EQ(media.codec.name, c.codec);
      std::string answer;
      EXPECT_EQ(neg->makeAnswer(MediaDirection::SendRecv, &answer), kSuccess);
      // The answer offers exactly the codec the media engine will play, under the peer's number.
      EXPECT_NE(answer.find("RTP/AVP " + std::to_string(media.codec.payloadType) + "\r\n"), std::string::npos)
          << answer;
      return kSuccess;
    }), kSuccess);
  }
}

// Every way a peer holds an established call: connection address 0.0.0.0 (RFC 2543, with or
// without a direction, at session or media level), port 0, sendonly, inactive. Each is answered
// as RFC 3264 asks (nothing sent to the peer), and a later offer with an address resumes.
TEST_F(SdpNegotiatorTest, EveryFormOfThePeersHoldIsHoldAndAnOfferWithAnAddressResumes) {
  const std::string pcma = "a=rtpmap:8 PCMA/8000\r\n";
  struct Case {
    const char *name;
    std::string offer;
    MediaDirection remote;
    bool receive;
    std::string answerHas;
  };
  const Case cases[] = {
      {"0.0.0.0 without direction", peerSdp("8", pcma, "", 7000, "0.0.0.0"), MediaDirection::SendOnly,
       true, "a=recvonly"},
      {"0.0.0.0 with sendrecv", peerSdp("8", pcma, "sendrecv", 7000, "0.0.0.0"),
       MediaDirection::SendOnly, true, "a=recvonly"},
      {"0.0.0.0 with sendonly", peerSdp("8", pcma, "sendonly", 7000, "0.0.0.0"),
       MediaDirection::SendOnly, true, "a=recvonly"},
      {"0.0.0.0 with recvonly", peerSdp("8", pcma, "recvonly", 7000, "0.0.0.0"),
       MediaDirection::Inactive, false, "a=inactive"},
      {"0.0.0.0 with inactive", peerSdp("8", pcma, "inactive", 7000, "0.0.0.0"),
       MediaDirection::Inactive, false, "a=inactive"},
      {"0.0.0.0 on the media line only",
       "v=0\r\no=- 1 2 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
       "m=audio 7000 RTP/AVP 8\r\nc=IN IP4 0.0.0.0\r\n" + pcma,
       MediaDirection::SendOnly, true, "a=recvonly"},
      {"port 0", peerSdp("8", pcma, "", 0), MediaDirection::Inactive, false, "m=audio 0 "},
      {"sendonly", peerSdp("8", pcma, "sendonly"), MediaDirection::SendOnly, true, "a=recvonly"},
      {"inactive", peerSdp("8", pcma, "inactive"), MediaDirection::Inactive, false, "a=inactive"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(withNegotiator([&](SdpNegotiator *neg) {
      std::string answer;
      EXPECT_EQ(neg->receiveOffer(peerSdp("8", pcma, "")), kSuccess);
      EXPECT_EQ(neg->makeAnswer(MediaDirection::SendRecv, &answer), kSuccess);
      EXPECT_EQ(neg->receiveOffer(c.offer), kSuccess);
      EXPECT_EQ(neg->makeAnswer(MediaDirection::SendRecv, &answer), kSuccess);
      EXPECT_NE(answer.find(c.answerHas), std::string::npos) << answer;
      EXPECT_EQ(neg->remoteDirection(), c.remote);
      NegotiatedMedia media = neg->result();
      EXPECT_FALSE(media.send);  // never RTP to 0.0.0.0 or to a disabled stream
      EXPECT_EQ(media.receive, c.receive && media.remotePort != 0);
      EXPECT_NE(media.remoteHost, "0.0.0.0");
      // Resumed by an offer with an address and a port.
      EXPECT_EQ(neg->receiveOffer(peerSdp("8", pcma, "")), kSuccess);
      EXPECT_EQ(neg->makeAnswer(MediaDirection::SendRecv, &answer), kSuccess);
      EXPECT_NE(answer.find("a=sendrecv"), std::string::npos) << answer;
      EXPECT_EQ(neg->remoteDirection(), MediaDirection::SendRecv);
      media = neg->result();
      EXPECT_TRUE(media.send);
      EXPECT_TRUE(media.receive);
      EXPECT_EQ(media.remoteHost, "127.0.0.2");
      EXPECT_EQ(media.remotePort, 7000);
      return kSuccess;
    }), kSuccess);
  }
}

TEST_F(SdpNegotiatorTest, OurHoldOfferAndThePeersAnswer) {
  ASSERT_EQ(withNegotiator([](SdpNegotiator *neg) {
    std::string offer;
    EXPECT_EQ(neg->makeOffer(MediaDirection::SendOnly, &offer), kSuccess);
    EXPECT_NE(offer.find("a=sendonly"), std::string::npos);
    EXPECT_NE(offer.find("G729/8000"), std::string::npos);
    EXPECT_NE(offer.find("annexb=no"), std::string::npos);
    EXPECT_NE(offer.find("telephone-event/8000"), std::string::npos);
    EXPECT_EQ(neg->receiveAnswer(peerSdp("8", "", "recvonly")), kSuccess);
    const NegotiatedMedia media = neg->result();
    EXPECT_EQ(media.codec.name, "PCMA");
    EXPECT_TRUE(media.send);
    EXPECT_FALSE(media.receive);
    EXPECT_EQ(neg->remoteDirection(), MediaDirection::RecvOnly);
    return kSuccess;
  }), kSuccess);
}

// An offer of ours that the peer refused is withdrawn: what was agreed before stands again,
// whoever offered then (our hold offer left the stream sending only until withdrawn).
TEST_F(SdpNegotiatorTest, WithdrawnOfferLeavesTheLastExchangeInForce) {
  for (const bool weOfferedFirst : {true, false}) {
    SCOPED_TRACE(weOfferedFirst ? "we offered first" : "the peer offered first");
    ASSERT_EQ(withNegotiator([weOfferedFirst](SdpNegotiator *neg) {
      std::string sdp;
      if (weOfferedFirst) {
        EXPECT_EQ(neg->makeOffer(MediaDirection::SendRecv, &sdp), kSuccess);
        EXPECT_EQ(neg->receiveAnswer(peerSdp("8", "", "")), kSuccess);
      } else {
        EXPECT_EQ(neg->receiveOffer(peerSdp("8", "", "")), kSuccess);
        EXPECT_EQ(neg->makeAnswer(MediaDirection::SendRecv, &sdp), kSuccess);
      }
      EXPECT_EQ(neg->makeOffer(MediaDirection::SendOnly, &sdp), kSuccess);
      EXPECT_FALSE(neg->result().receive);
      neg->withdrawOffer();
      const NegotiatedMedia media = neg->result();
      EXPECT_EQ(media.codec.name, "PCMA");
      EXPECT_TRUE(media.send);
      EXPECT_TRUE(media.receive);
      return kSuccess;
    }), kSuccess);
  }
}

// Opus runs at 16 kHz here each way: our offer and our answer say so (RFC 7587), so that a peer
// spends no bits on what we would not play, and the peer's own parameters are the ones our encoder
// follows.
TEST_F(SdpNegotiatorTest, OpusSaysThatWePlayAndCaptureAt16KHz) {
  const std::string ours =
      "a=fmtp:111 useinbandfec=1;maxplaybackrate=16000;sprop-maxcapturerate=16000";
  ASSERT_EQ(withNegotiator([&](SdpNegotiator *neg) {
    std::string offer;
    EXPECT_EQ(neg->makeOffer(MediaDirection::SendRecv, &offer), kSuccess);
    EXPECT_NE(offer.find(ours), std::string::npos) << offer;
    return kSuccess;
  }), kSuccess);
  ASSERT_EQ(withNegotiator([&](SdpNegotiator *neg) {
    EXPECT_EQ(neg->receiveOffer(peerSdp("96", "a=rtpmap:96 opus/48000/2\r\n"
                                              "a=fmtp:96 maxplaybackrate=48000;stereo=1\r\n", "")),
              kSuccess);
    std::string answer;
    EXPECT_EQ(neg->makeAnswer(MediaDirection::SendRecv, &answer), kSuccess);
    EXPECT_NE(answer.find("maxplaybackrate=16000;sprop-maxcapturerate=16000"), std::string::npos)
        << answer;
    EXPECT_EQ(neg->result().codec.fmtp, "maxplaybackrate=48000;stereo=1");
    return kSuccess;
  }), kSuccess);
}

// Telephone events run at the audio codec's clock when the peer has them at that clock; a peer
// with events at another clock only still gets its events (at the clock it named).
TEST_F(SdpNegotiatorTest, TelephoneEventFollowsTheCodecClock) {
  struct Case {
    const char *name;
    std::string answer;
    const char *codec;
    int eventPt;
    uint32_t eventClock;
  } cases[] = {
      {"opus with events at both clocks",
       peerSdp("111 101 102", "a=rtpmap:111 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n"
               "a=rtpmap:102 telephone-event/48000\r\n", ""), "opus", 102, 48000},
      {"opus with 8 kHz events only",
       peerSdp("111 101", "a=rtpmap:111 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n", ""),
       "opus", 101, 8000},
      {"PCMU with events at both clocks",
       peerSdp("0 101 102", "a=rtpmap:101 telephone-event/8000\r\na=rtpmap:102 telephone-event/48000\r\n", ""),
       "PCMU", 101, 8000},
      {"PCMA without events", peerSdp("8", "", ""), "PCMA", -1, 0},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(withNegotiator([&c](SdpNegotiator *neg) {
      std::string offer;
      EXPECT_EQ(neg->makeOffer(MediaDirection::SendRecv, &offer), kSuccess);
      EXPECT_NE(offer.find("telephone-event/48000"), std::string::npos);
      EXPECT_EQ(neg->receiveAnswer(c.answer), kSuccess) << c.name;
      const NegotiatedMedia media = neg->result();
      EXPECT_EQ(media.codec.name, c.codec) << c.name;
      EXPECT_EQ(media.telephoneEventPt, c.eventPt) << c.name;
      EXPECT_EQ(media.telephoneEventClock, c.eventClock) << c.name;
      return kSuccess;
    }), kSuccess);
  }
}

// A session of the peer's with the given media section(s) (m= lines and their attributes).
std::string peerSession(const std::string &media, const std::string &host = "127.0.0.2") {
  return "v=0\r\no=- 1 1 IN IP4 " + host + "\r\ns=-\r\nc=IN IP4 " + host + "\r\nt=0 0\r\n" + media;
}

// What a Linphone with AVPF, ICE and rtcp-mux on offers (its relay passes it on as it is).
const std::string kLinphoneAvpfIce =
    "m=audio 7000 RTP/AVPF 96 0 8 101\r\n"
    "a=rtpmap:96 opus/48000/2\r\na=fmtp:96 useinbandfec=1\r\na=rtpmap:101 telephone-event/8000\r\n"
    "a=rtcp:7000\r\na=rtcp-mux\r\n"
    "a=ice-ufrag:Zb4l\r\na=ice-pwd:7d1c2e0f5a7b4ee1a0f2a3b3\r\n"
    "a=candidate:1 1 UDP 2130706431 127.0.0.2 7000 typ host\r\n"
    "a=candidate:1 2 UDP 2130706430 127.0.0.2 7000 typ host\r\n"
    "a=rtcp-fb:* trr-int 1000\r\na=rtcp-fb:* ccm tmmbr\r\n"
    "a=rtcp-xr:rcvr-rtt=all:10000 stat-summary=loss,dup,jitt,TTL voip-metrics\r\n";

// Offers in the profiles peers use: RTP/AVP and RTP/AVPF are answered in their own profile
// (feedback and ICE attributes left out, rtcp-mux taken when offered); the secure profiles are
// refused, and a line we do not run is answered with port 0 beside the audio we take.
TEST_F(SdpNegotiatorTest, OffersInThePeersProfilesAreAnsweredInTheirProfileOrRefused) {
  const std::string pcmu = "a=rtpmap:0 PCMU/8000\r\n";
  struct Case {
    const char *name;
    std::string offer;
    Status status;
    std::string answerLine;  // the answer's audio line starts so
    bool rtcpMux;
    uint16_t rtcpPort;
    std::string answerAlsoHas;
  };
  const Case cases[] = {
      {"RTP/AVP", peerSession("m=audio 7000 RTP/AVP 0\r\n" + pcmu), kSuccess, "m=audio 4000 RTP/AVP 0", false, 7001,
       ""},
      {"RTP/AVPF with rtcp-fb and rtcp-mux",
       peerSession("m=audio 7000 RTP/AVPF 0 101\r\n" + pcmu +
                   "a=rtpmap:101 telephone-event/8000\r\na=rtcp-fb:* trr-int 5000\r\na=rtcp-fb:0 nack\r\n"
                   "a=rtcp-mux\r\n"),
       kSuccess, "m=audio 4000 RTP/AVPF 0", true, 7001, "a=rtcp-mux\r\n"},
      {"RTP/AVPF with ICE and rtcp-mux (Linphone)", peerSession(kLinphoneAvpfIce), kSuccess,
       "m=audio 4000 RTP/AVPF 96", true, 7000, "a=rtcp-mux\r\n"},
      {"RTP/AVPF without rtcp-mux, RTCP port named",
       peerSession("m=audio 7000 RTP/AVPF 8\r\na=rtcp:7005 IN IP4 127.0.0.2\r\n"), kSuccess,
       "m=audio 4000 RTP/AVPF 8", false, 7005, ""},
      {"RTP/SAVP", peerSession("m=audio 7000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                               "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"),
       statusFromSipCode(488), "", false, 0, ""},
      {"RTP/SAVPF", peerSession("m=audio 7000 RTP/SAVPF 0\r\na=rtcp-mux\r\n"), statusFromSipCode(488), "", false, 0,
       ""},
      {"UDP/TLS/RTP/SAVPF (DTLS)",
       peerSession("m=audio 7000 UDP/TLS/RTP/SAVPF 111 0\r\na=rtpmap:111 opus/48000/2\r\na=setup:actpass\r\n"
                   "a=fingerprint:sha-256 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB\r\n"
                   "a=rtcp-mux\r\n"),
       statusFromSipCode(488), "", false, 0, ""},
      {"RTP/SAVP beside RTP/AVP (best-effort SRTP)",
       peerSession("m=audio 7002 RTP/SAVP 0\r\n"
                   "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7\r\n"
                   "m=audio 7000 RTP/AVP 0\r\n"),
       kSuccess, "m=audio 4000 RTP/AVP 0", false, 7001, "m=audio 0 RTP/SAVP"},
      {"a second line of video", peerSession("m=audio 7000 RTP/AVPF 0\r\nm=video 9078 RTP/AVPF 96\r\n"
                                             "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack pli\r\n"),
       kSuccess, "m=audio 4000 RTP/AVPF 0", false, 7001, "m=video 0 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(withNegotiator([&](SdpNegotiator *neg) {
      EXPECT_EQ(neg->receiveOffer(c.offer), c.status);
      if (c.status != kSuccess) return kSuccess;
      std::string answer;
      EXPECT_EQ(neg->makeAnswer(MediaDirection::SendRecv, &answer), kSuccess);
      const size_t audio = answer.find(c.answerLine);
      EXPECT_NE(audio, std::string::npos) << answer;
      EXPECT_EQ(answer.find("rtcp-fb"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("candidate"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("ice-"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("a=rtcp-mux") != std::string::npos, c.rtcpMux) << answer;
      if (!c.answerAlsoHas.empty()) {
        EXPECT_NE(answer.find(c.answerAlsoHas), std::string::npos) << answer;
      }
      const NegotiatedMedia media = neg->result();
      EXPECT_EQ(media.remotePort, 7000);
      EXPECT_EQ(media.rtcpMux, c.rtcpMux);
      EXPECT_EQ(media.remoteRtcpPort, c.rtcpPort);
      EXPECT_TRUE(media.send);
      // Our own offers stay plain RTP/AVP without rtcp-mux, whatever the peer offered.
      std::string offer;
      EXPECT_EQ(neg->makeOffer(MediaDirection::SendOnly, &offer), kSuccess);
      EXPECT_NE(offer.find("m=audio 4000 RTP/AVP "), std::string::npos) << offer;
      EXPECT_EQ(offer.find("rtcp-mux"), std::string::npos) << offer;
      return kSuccess;
    }), kSuccess);
  }
}

// Within one call the peer may move from RTP/AVP to RTP/AVPF and back (a relay or a re-INVITE
// after a transfer); each offer is answered in its own profile.
TEST_F(SdpNegotiatorTest, ReOffersMayChangeBetweenAvpAndAvpf) {
  ASSERT_EQ(withNegotiator([](SdpNegotiator *neg) {
    std::string answer;
    const char *profiles[] = {"RTP/AVP", "RTP/AVPF", "RTP/AVPF", "RTP/AVP"};
    int port = 7000;
    for (const char *profile : profiles) {
      SCOPED_TRACE(profile);
      port += 2;
      EXPECT_EQ(neg->receiveOffer(peerSession("m=audio " + std::to_string(port) + " " + profile + " 8\r\n")), kSuccess);
      EXPECT_EQ(neg->makeAnswer(MediaDirection::SendRecv, &answer), kSuccess);
      EXPECT_NE(answer.find("m=audio 4000 " + std::string(profile) + " 8\r\n"), std::string::npos) << answer;
      EXPECT_EQ(neg->result().remotePort, port);
      EXPECT_EQ(neg->result().codec.name, "PCMA");
    }
    return kSuccess;
  }), kSuccess);
}

// Everything the negotiator reports.
struct Reported {
  NegotiatedMedia media;
  MediaDirection direction;
  bool common;
  std::string nextOffer;  // our next offer without its origin line (whose version counts up)
};

std::string withoutOrigin(const std::string &sdp) { return sdp.substr(sdp.find("s=")); }

void expectSame(const Reported &before, const Reported &after) {
  EXPECT_EQ(after.media.codec.name, before.media.codec.name);
  EXPECT_EQ(after.media.codec.payloadType, before.media.codec.payloadType);
  EXPECT_EQ(after.media.codec.clockRate, before.media.codec.clockRate);
  EXPECT_EQ(after.media.codec.fmtp, before.media.codec.fmtp);
  EXPECT_EQ(after.media.telephoneEventPt, before.media.telephoneEventPt);
  EXPECT_EQ(after.media.telephoneEventClock, before.media.telephoneEventClock);
  EXPECT_EQ(after.media.remoteHost, before.media.remoteHost);
  EXPECT_EQ(after.media.remotePort, before.media.remotePort);
  EXPECT_EQ(after.media.send, before.media.send);
  EXPECT_EQ(after.media.receive, before.media.receive);
  EXPECT_EQ(after.media.rtcpMux, before.media.rtcpMux);
  EXPECT_EQ(after.media.remoteRtcpPort, before.media.remoteRtcpPort);
  EXPECT_EQ(after.direction, before.direction);
  EXPECT_EQ(after.common, before.common);
  EXPECT_EQ(after.nextOffer, before.nextOffer);
}

// After an agreed exchange (the peer's offer of opus, PCMA and events at 101 with rtcp-mux, or
// our offer answered so), a re-offer we refuse and an answer to our hold that we cannot use leave
// everything as last agreed: the codec and its numbers, the peer's address and RTCP, the
// directions, and what our next offer says (libre renumbers our formats after each offer it reads).
TEST_F(SdpNegotiatorTest, ARefusedOfferOrAnUnusableAnswerChangesNothing) {
  const std::string agreed = peerSession(
      "m=audio 7000 RTP/AVP 96 8 101\r\na=rtpmap:96 opus/48000/2\r\na=rtpmap:101 telephone-event/48000\r\n"
      "a=rtcp-mux\r\na=sendrecv\r\n");
  // The re-offer the SDP fuzz target found (a garbled profile whose formats were never checked).
  const std::string garbled = "v=0\r\no=- 9 10 IN IP4 203.0.113.9\r\ns=-\r\nc=IN IP4 203.0.113.9\r\nt=0 0\r\n"
                              "m=audio 6002 \xae\xab\xaf\xd0" "AVP 0 8 141\r\na=rtpmap:141 telephone-event/8000\r\n"
                              "a=sendrecv\r\n";
  const std::string elsewhere = "c=IN IP4 10.9.9.9\r\n";
  struct Case {
    const char *name;
    std::string sdp;
    bool answer;  // an answer to our hold offer, else a re-offer of the peer's
  };
  const Case cases[] = {
      {"re-offer with a garbled profile and events at 141", garbled, false},
      {"re-offer in RTP/SAVP",
       peerSession("m=audio 6000 RTP/SAVP 0 120\r\na=rtpmap:120 telephone-event/8000\r\na=sendonly\r\n", "10.9.9.9"),
       false},
      {"re-offer in UDP/TLS/RTP/SAVPF",
       peerSession("m=audio 6000 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"),
       false},
      {"re-offer without a common codec and with a new line",
       peerSession("m=audio 6000 RTP/AVP 97 120\r\na=rtpmap:97 iLBC/8000\r\na=rtpmap:120 telephone-event/8000\r\n"
                   "a=rtcp:6100\r\na=inactive\r\nm=video 6010 RTP/AVP 98\r\na=rtpmap:98 H264/90000\r\n",
                   "10.9.9.9"),
       false},
      {"re-offer that stops parsing half-way", peerSession("m=audio 6000 RTP/AVP 0\r\n" + elsewhere + "x\r\n"), false},
      {"re-offer whose first line is video", peerSession("m=video 6000 RTP/AVP 98\r\nm=audio 6002 RTP/AVP 0\r\n"),
       false},
      {"answer with a codec we did not offer",
       peerSession("m=audio 6000 RTP/AVP 97\r\na=rtpmap:97 iLBC/8000\r\n", "10.9.9.9"),
       true},
      {"answer renaming a static number", peerSession("m=audio 6000 RTP/AVP 18\r\na=rtpmap:18 iLBC/8000\r\n"), true},
      {"answer refusing our stream (port 0)", peerSession("m=audio 0 RTP/AVP 0\r\na=rtcp-mux\r\n", "10.9.9.9"), true},
      {"answer without an audio line", peerSession("m=video 6000 RTP/AVP 98\r\n"), true},
      {"answer in another profile", peerSession("m=audio 6000 RTP/AVPF 0\r\n", "10.9.9.9"), true},
      {"answer that does not parse", peerSession("m=audio 6000 RTP/AVP 0\r\n" + elsewhere + "x\r\n"), true},
      {"empty answer", "", true},
  };
  for (const bool weOfferedFirst : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (weOfferedFirst ? ", we offered first" : ", the peer offered first"));
      ASSERT_EQ(withNegotiator([&](SdpNegotiator *neg) {
        std::string sdp;
        if (weOfferedFirst) {
          EXPECT_EQ(neg->makeOffer(MediaDirection::SendRecv, &sdp), kSuccess);
          EXPECT_EQ(neg->receiveAnswer(agreed), kSuccess);
        } else {
          EXPECT_EQ(neg->receiveOffer(agreed), kSuccess);
          EXPECT_EQ(neg->makeAnswer(MediaDirection::SendRecv, &sdp), kSuccess);
        }
        const auto reported = [&] {
          Reported r{neg->result(), neg->remoteDirection(), neg->hasCommonCodec(), ""};
          std::string offer;
          EXPECT_EQ(neg->makeOffer(MediaDirection::SendRecv, &offer), kSuccess);
          neg->withdrawOffer();
          r.nextOffer = withoutOrigin(offer);
          return r;
        };
        const Reported before = reported();
        EXPECT_EQ(before.media.codec.name, "opus");
        EXPECT_EQ(before.media.telephoneEventPt, 101);
        EXPECT_TRUE(before.media.rtcpMux);
        if (c.answer) {
          EXPECT_EQ(neg->makeOffer(MediaDirection::SendOnly, &sdp), kSuccess);
          EXPECT_NE(neg->receiveAnswer(c.sdp), kSuccess);
        } else {
          EXPECT_NE(neg->receiveOffer(c.sdp), kSuccess);
        }
        expectSame(before, reported());
        // And the call goes on: the peer's next offer is taken as usual.
        EXPECT_EQ(neg->receiveOffer(peerSdp("0", "", "", 7100)), kSuccess);
        EXPECT_EQ(neg->makeAnswer(MediaDirection::SendRecv, &sdp), kSuccess);
        EXPECT_EQ(neg->result().codec.name, "PCMU");
        EXPECT_EQ(neg->result().remotePort, 7100);
        return kSuccess;
      }), kSuccess);
    }
  }
}

// RTCP of the peer's SDP, offer or answer: its a=rtcp port (RFC 3605), else the port above RTP, 0
// for a disabled stream; rtcp-mux (RFC 5761) when it says so.
TEST_F(SdpNegotiatorTest, RtcpPortAndMuxComeFromThePeersSdp) {
  struct Case {
    const char *name;
    std::string media;
    bool mux;
    uint16_t rtcpPort;
  };
  const Case cases[] = {
      {"no a=rtcp", "m=audio 7000 RTP/AVP 0\r\n", false, 7001},
      {"a=rtcp with a port", "m=audio 7000 RTP/AVP 0\r\na=rtcp:7123\r\n", false, 7123},
      {"a=rtcp with an address", "m=audio 7000 RTP/AVP 0\r\na=rtcp:7051 IN IP4 127.0.0.3\r\n", false, 7051},
      {"rtcp-mux", "m=audio 7000 RTP/AVP 0\r\na=rtcp-mux\r\n", true, 7001},
      {"rtcp-mux with a=rtcp on the RTP port", "m=audio 7000 RTP/AVP 0\r\na=rtcp:7000\r\na=rtcp-mux\r\n", true, 7000},
  };
  for (const bool offer : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (offer ? " (offer)" : " (answer)"));
      ASSERT_EQ(withNegotiator([&](SdpNegotiator *neg) {
        std::string sdp;
        if (offer) {
          EXPECT_EQ(neg->receiveOffer(peerSession(c.media)), kSuccess);
          EXPECT_EQ(neg->makeAnswer(MediaDirection::SendRecv, &sdp), kSuccess);
        } else {
          EXPECT_EQ(neg->makeOffer(MediaDirection::SendRecv, &sdp), kSuccess);
          EXPECT_EQ(neg->receiveAnswer(peerSession(c.media)), kSuccess);
        }
        NegotiatedMedia media = neg->result();
        EXPECT_EQ(media.rtcpMux, c.mux);
        EXPECT_EQ(media.remoteRtcpPort, c.rtcpPort);
        // The peer's hold with port 0 disables RTCP too.
        EXPECT_EQ(neg->receiveOffer(peerSession("m=audio 0 RTP/AVP 0\r\na=rtcp:7123\r\n")), kSuccess);
        EXPECT_EQ(neg->makeAnswer(MediaDirection::SendRecv, &sdp), kSuccess);
        media = neg->result();
        EXPECT_EQ(media.remotePort, 0);
        EXPECT_EQ(media.remoteRtcpPort, 0);
        return kSuccess;
      }), kSuccess);
    }
  }
}

}  // namespace
