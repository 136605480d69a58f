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
    ASSERT_EQ(onLoop([&] {
      std::unique_ptr<SdpNegotiator> neg;
      Status s = ourNegotiator(&neg);
      if (s != kSuccess) return s;
      s = neg->receiveOffer(c.offer);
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
  ASSERT_EQ(onLoop([] {
    std::unique_ptr<SdpNegotiator> neg;
    Status s = ourNegotiator(&neg);
    if (s != kSuccess) return s;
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
    ASSERT_EQ(onLoop([&] {
      std::unique_ptr<SdpNegotiator> neg;
      Status s = ourNegotiator(&neg);
      if (s != kSuccess) return s;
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
    ASSERT_EQ(onLoop([&] {
      std::unique_ptr<SdpNegotiator> neg;
      Status s = ourNegotiator(&neg);
      if (s != kSuccess) return s;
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
  ASSERT_EQ(onLoop([] {
    std::unique_ptr<SdpNegotiator> neg;
    Status s = ourNegotiator(&neg);
    if (s != kSuccess) return s;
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
    ASSERT_EQ(onLoop([weOfferedFirst] {
      std::unique_ptr<SdpNegotiator> neg;
      Status s = ourNegotiator(&neg);
      if (s != kSuccess) return s;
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
  ASSERT_EQ(onLoop([&] {
    std::unique_ptr<SdpNegotiator> neg;
    Status s = ourNegotiator(&neg);
    if (s != kSuccess) return s;
    std::string offer;
    EXPECT_EQ(neg->makeOffer(MediaDirection::SendRecv, &offer), kSuccess);
    EXPECT_NE(offer.find(ours), std::string::npos) << offer;
    return kSuccess;
  }), kSuccess);
  ASSERT_EQ(onLoop([&] {
    std::unique_ptr<SdpNegotiator> neg;
    Status s = ourNegotiator(&neg);
    if (s != kSuccess) return s;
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
    ASSERT_EQ(onLoop([&c] {
      std::unique_ptr<SdpNegotiator> neg;
      Status s = ourNegotiator(&neg);
      if (s != kSuccess) return s;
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

}  // namespace
