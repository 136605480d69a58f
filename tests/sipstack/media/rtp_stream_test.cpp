// Call streams over loopback RTP between two engines: tones each way for every codec, hold and
// resume, conference mixing with levels, DTMF as RFC 4733 packets, media state and slots, and what
// a peer sends that differs: padding, a source that comes back behind where it stood.
#include "sipstack/media/rtp_stream.h"

#include "sipstack/media/dtmf_sender.h"
#include "sipstack/media/g711.h"
#include "sipstack/media/media_status.h"
#include "sipstack/media/stream_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

using namespace sipstack;
using namespace sipstack::media;
using namespace testsupport;

namespace {
constexpr unsigned kRate = ConferenceBridge::kSampleRate;
constexpr int kSettleMs = 250;  // jitter buffer prefetch, codec start-up
constexpr int kListenMs = 600;

struct CodecCase {
  const char *label;
  AudioFormat codec;
  double minRatio;  // lowest acceptable received level relative to the sent one
};
const CodecCase kCodecs[] = {
    {"PCMU", {"PCMU", 8000, 1, 0, ""}, 0.8},
    {"PCMA", {"PCMA", 8000, 1, 8, ""}, 0.8},
    {"opus", {"opus", 48000, 2, 111, ""}, 0.6},
    {"G729", {"G729", 8000, 1, 18, "annexb=no"}, 0.2},  // a speech codec: tones vary in level
};

// Two engines with one call each, connected to each other; A plays 500 Hz, B 900 Hz.
class StreamPairTest : public ::testing::Test {
 protected:
  void connect(const AudioFormat &codec) {
    a = openEnd(loop, engineA);
    b = openEnd(loop, engineB);
    ASSERT_EQ(a.call->bridgeSlot(), -1);
    update(loop, a, negotiated(codec, b.call->localRtpPort()));
    update(loop, b, negotiated(codec, a.call->localRtpPort()));
    wire(engineA, a, writeTone(dir, 500));
    wire(engineB, b, writeTone(dir, 900));
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  }
  void TearDown() override {
    if (a.call) close(loop, a);
    if (b.call) close(loop, b);
  }
  // Level of `freq` in what `e` heard during kListenMs.
  static double heard(End &e, double freq) { return medianToneAmplitude(listen(*e.recorder, kListenMs), freq, kRate); }

  TempDir dir;
  LibreLoop loop;
  MediaEngine engineA, engineB;
  End a, b;
};

class CodecFlowTest : public StreamPairTest, public ::testing::WithParamInterface<CodecCase> {};

}  // namespace

TEST_P(CodecFlowTest, EachSideHearsTheOthersToneAtItsLevel) {
  connect(GetParam().codec);
  auto atB = listen(*b.recorder, kListenMs);
  auto atA = listen(*a.recorder, kListenMs);
  double minLevel = kToneAmplitude * GetParam().minRatio;
  EXPECT_GT(medianToneAmplitude(atB, 500, kRate), minLevel);
  EXPECT_LT(medianToneAmplitude(atB, 500, kRate), kToneAmplitude * 1.2);
  EXPECT_LT(medianToneAmplitude(atB, 900, kRate), kToneAmplitude * 0.1);  // no echo of its own tone
  EXPECT_GT(medianToneAmplitude(atA, 900, kRate), minLevel);
  EXPECT_LT(medianToneAmplitude(atA, 500, kRate), kToneAmplitude * 0.1);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecFlowTest, ::testing::ValuesIn(kCodecs),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(StreamPairTest, HoldSilencesBothWaysAndResumeBringsTheToneBack) {
  const AudioFormat pcmu{"PCMU", 8000, 1, 0, ""};
  connect(pcmu);
  ASSERT_GT(heard(b, 500), 4000);
  int slotBefore = a.call->bridgeSlot();

  update(loop, a, negotiated(pcmu, b.call->localRtpPort(), false, false));
  update(loop, b, negotiated(pcmu, a.call->localRtpPort(), false, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  EXPECT_LT(rms(listen(*b.recorder, kListenMs)), 50);
  EXPECT_LT(rms(listen(*a.recorder, kListenMs)), 50);
  EXPECT_EQ(a.call->bridgeSlot(), slotBefore);  // a held call keeps its slot

  // We hold with sendonly, the peer answers recvonly: only our direction still flows.
  update(loop, a, negotiated(pcmu, b.call->localRtpPort(), true, false));
  update(loop, b, negotiated(pcmu, a.call->localRtpPort(), false, true));
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  EXPECT_GT(heard(b, 500), 4000);
  EXPECT_LT(rms(listen(*a.recorder, kListenMs)), 50);

  update(loop, a, negotiated(pcmu, b.call->localRtpPort()));
  update(loop, b, negotiated(pcmu, a.call->localRtpPort()));
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  EXPECT_GT(heard(b, 500), 4000);
  EXPECT_GT(heard(a, 900), 4000);
}

// A stream out of the bridge (its media turned off by a negotiation) reads nothing from its
// socket; when it comes back it plays what is sent now, not the seconds that waited there.
TEST_F(StreamPairTest, AStreamBackFromAPausePlaysWhatIsSentNowNotWhatWaited) {
  const AudioFormat pcmu{"PCMU", 8000, 1, 0, ""};
  connect(pcmu);
  ASSERT_GT(heard(b, 500), 4000);
  update(loop, b, negotiated(pcmu, 0));
  ASSERT_EQ(b.call->bridgeSlot(), -1);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a's 500 Hz waits in b's socket
  ASSERT_EQ(engineA.destroyPlayer(a.playerSlot), 0);
  ASSERT_EQ(engineA.createPlayer(writeTone(dir, 700), a.playerSlot), 0);
  ASSERT_EQ(engineA.bridge().connect(a.playerSlot, a.call->bridgeSlot()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  update(loop, b, negotiated(pcmu, a.call->localRtpPort()));
  ASSERT_EQ(engineB.bridge().connect(b.call->bridgeSlot(), b.recorderSlot), 0);
  const auto got = listen(*b.recorder, kListenMs);
  EXPECT_LT(toneAmplitude(got, 500, kRate), 300);
  EXPECT_GT(medianToneAmplitude(got, 700, kRate), 4000);
}

TEST_F(StreamPairTest, ReInviteToAnotherCodecKeepsTheAudioFlowing) {
  connect({"PCMU", 8000, 1, 0, ""});
  const AudioFormat opus{"opus", 48000, 2, 111, ""};
  update(loop, a, negotiated(opus, b.call->localRtpPort()));
  update(loop, b, negotiated(opus, a.call->localRtpPort()));
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  EXPECT_GT(heard(b, 500), 4000);
  EXPECT_GT(heard(a, 900), 4000);
}

TEST_F(StreamPairTest, MediaStateAndSlotFollowTheNegotiation) {
  const AudioFormat pcma{"PCMA", 8000, 1, 8, ""};
  a = openEnd(loop, engineA);
  EXPECT_EQ(a.call->bridgeSlot(), -1);
  EXPECT_EQ(callMediaStatus(nullptr, false), CallMediaStatus::None);
  auto m = negotiated(pcma, 40000);
  update(loop, a, m);
  EXPECT_GE(a.call->bridgeSlot(), 1);
  struct Case {
    const char *label;
    bool send, receive, holdRequested;
    CallMediaStatus status;
  } cases[] = {
      {"sendrecv", true, true, false, CallMediaStatus::Active},
      {"we hold: sendonly", true, false, true, CallMediaStatus::LocalHold},
      {"peer holds: recvonly", false, true, false, CallMediaStatus::RemoteHold},
      {"inactive after our hold", false, false, true, CallMediaStatus::LocalHold},
      {"inactive from the peer", false, false, false, CallMediaStatus::RemoteHold},
  };
  for (const auto &c : cases) {
    m.send = c.send;
    m.receive = c.receive;
    EXPECT_EQ(callMediaStatus(&m, c.holdRequested), c.status) << c.label;
  }
  m.remotePort = 0;  // the peer disabled the stream
  EXPECT_EQ(callMediaStatus(&m, false), CallMediaStatus::None);
  update(loop, a, m);
  EXPECT_EQ(a.call->bridgeSlot(), -1);
  auto unsupported = negotiated({"speex", 8000, 1, 97, ""}, 40000);
  EXPECT_EQ(callMediaStatus(&unsupported, false), CallMediaStatus::Error);
  update(loop, a, unsupported);
  EXPECT_EQ(a.call->bridgeSlot(), -1);
  EXPECT_EQ(static_cast<RtpStream *>(a.call.get())->lastUpdateStatus(), kMediaCodecUnsupported);
}

TEST_F(StreamPairTest, StreamsWorkOverIpv6Loopback) {
  const AudioFormat pcmu{"PCMU", 8000, 1, 0, ""};
  loop.run([&] {
    a.call = engineA.create(1, "::1");
    b.call = engineB.create(2, "::1");
  });
  if (!a.call || !b.call) GTEST_SKIP() << "no IPv6 loopback here";
  engineA.bridge().addPort(a.recorder, a.recorderSlot);
  engineB.bridge().addPort(b.recorder, b.recorderSlot);
  auto m = negotiated(pcmu, b.call->localRtpPort());
  m.remoteHost = "::1";
  update(loop, a, m);
  m.remotePort = a.call->localRtpPort();
  update(loop, b, m);
  wire(engineA, a, writeTone(dir, 500));
  wire(engineB, b, writeTone(dir, 900));
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  EXPECT_GT(heard(b, 500), 0.8 * kToneAmplitude);
  EXPECT_GT(heard(a, 900), 0.8 * kToneAmplitude);
}

// The user's engine holds three calls to three parties (all in one remote engine, each with
// its own tone and recorder). Conference mode connects the user's calls with each other.
TEST(ConferenceTest, EachPartyHearsTheOtherTwoWhenConnectedAndLevelsScale) {
  TempDir dir;
  LibreLoop loop;
  MediaEngine user, parties;
  const AudioFormat pcmu{"PCMU", 8000, 1, 0, ""};
  const int freqs[3] = {500, 800, 1300};
  End u[3], p[3];
  for (int i = 0; i < 3; ++i) {
    u[i] = openEnd(loop, user);
    p[i] = openEnd(loop, parties);
    update(loop, u[i], negotiated(pcmu, p[i].call->localRtpPort()));
    update(loop, p[i], negotiated(pcmu, u[i].call->localRtpPort()));
    wire(parties, p[i], writeTone(dir, freqs[i]));
  }
  auto userSlot = [&](int i) { return u[i].call->bridgeSlot(); };
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (i != j) {
        ASSERT_EQ(user.bridge().connect(userSlot(i), userSlot(j)), 0);
      }
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  for (int i = 0; i < 3; ++i) {
    auto got = listen(*p[i].recorder, kListenMs);
    for (int j = 0; j < 3; ++j) {
      double level = medianToneAmplitude(got, freqs[j], kRate);
      if (i == j) {
        EXPECT_LT(level, 400) << "party " << i << " hears itself";
      } else {
        EXPECT_GT(level, 0.7 * kToneAmplitude) << "party " << i << " misses party " << j;
      }
    }
  }
  // Party 1 comes in at half its level; party 0 hears it so.
  ASSERT_EQ(user.bridge().adjustRxLevel(userSlot(1), 0.5f), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto got = listen(*p[0].recorder, kListenMs);
  double ratio = medianToneAmplitude(got, 800, kRate) / medianToneAmplitude(got, 1300, kRate);
  EXPECT_GT(ratio, 0.4);
  EXPECT_LT(ratio, 0.6);

  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (i != j) {
        ASSERT_EQ(user.bridge().disconnect(userSlot(i), userSlot(j)), 0);
      }
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  for (int i = 0; i < 3; ++i) EXPECT_LT(rms(listen(*p[i].recorder, kListenMs)), 50) << "party " << i;
  for (int i = 0; i < 3; ++i) {
    close(loop, u[i]);
    close(loop, p[i]);
  }
}

namespace {
// A UDP socket on 127.0.0.1 that collects RTP packets.
class RtpReceiver {
 public:
  RtpReceiver() {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(m_fd, reinterpret_cast<sockaddr *>(&sin), &len);
    m_port = ntohs(sin.sin_port);
  }
  ~RtpReceiver() { close(m_fd); }
  uint16_t port() const { return m_port; }
  // Next packet within `ms`, empty on time-out.
  std::vector<uint8_t> next(int ms) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    std::vector<uint8_t> buf(2048);
    ssize_t n = recv(m_fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }

 private:
  int m_fd;
  uint16_t m_port = 0;
};

struct Event {
  int code = -1;
  bool markerSeen = false;
  int ends = 0;
  unsigned endDuration = 0;
};
}  // namespace

TEST(DtmfTest, DigitsArriveAsTelephoneEventsOfOneHundredSixtyMilliseconds) {
  LibreLoop loop;
  MediaEngine engine;
  RtpReceiver peer;
  End a = openEnd(loop, engine);
  int status = -1;
  loop.run([&] { status = a.call->sendDtmf("1"); });
  EXPECT_EQ(status, kMediaNoMedia);
  update(loop, a, negotiated({"PCMU", 8000, 1, 0, ""}, peer.port(), true, true, 101));
  loop.run([&] { status = a.call->sendDtmf("12x"); });
  EXPECT_EQ(status, kMediaInvalidDtmfDigit);
  loop.run([&] { status = a.call->sendDtmf("1*"); });
  EXPECT_EQ(status, 0);
  loop.run([&] { status = a.call->sendDtmf("9#"); });  // queued behind the first two
  EXPECT_EQ(status, 0);

  std::map<uint32_t, Event> events;  // by RTP timestamp, which orders them
  std::string order;
  int audio = 0;
  int lastSeq = -1;
  bool seqContinuous = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    auto pkt = peer.next(200);
    if (pkt.size() < 12) continue;
    int seq = pkt[2] << 8 | pkt[3];
    if (lastSeq >= 0 && seq != ((lastSeq + 1) & 0xffff)) seqContinuous = false;
    lastSeq = seq;
    int pt = pkt[1] & 0x7f;
    if (pt == 0) {
      ++audio;
      continue;
    }
    ASSERT_EQ(pt, 101);
    ASSERT_EQ(pkt.size(), 16u);
    uint32_t ts = uint32_t(pkt[4]) << 24 | uint32_t(pkt[5]) << 16 | uint32_t(pkt[6]) << 8 | pkt[7];
    Event &e = events[ts];
    if (e.code < 0) order += "0123456789*#ABCD"[pkt[12] & 15];
    e.code = pkt[12];
    if (pkt[1] & 0x80) e.markerSeen = true;
    if (pkt[13] & 0x80) {
      ++e.ends;
      e.endDuration = unsigned(pkt[14] << 8 | pkt[15]);
    }
    if (events.size() == 4 && events.rbegin()->second.ends == 3) break;
  }
  EXPECT_EQ(order, "1*9#");
  for (const auto &[ts, e] : events) {
    EXPECT_TRUE(e.markerSeen) << ts;
    EXPECT_EQ(e.ends, 3) << ts;
    EXPECT_EQ(e.endDuration, 1280u) << ts;  // 160 ms at 8 kHz
  }
  EXPECT_GT(audio, 0);
  EXPECT_TRUE(seqContinuous);

  update(loop, a, negotiated({"PCMU", 8000, 1, 0, ""}, peer.port(), true, true, -1));
  loop.run([&] { status = a.call->sendDtmf("5"); });
  EXPECT_EQ(status, kMediaNoTelephoneEvent);
  close(loop, a);
}

// With Opus the event durations follow the clock agreed for the telephone event: 48 kHz when
// the peer took telephone-event/48000, 8 kHz when it only has telephone-event/8000.
TEST(DtmfTest, EventDurationsUseTheAgreedEventClock) {
  struct Case {
    const char *name;
    int pt;
    uint32_t clock;
    unsigned endDuration;
  } cases[] = {{"events at 48 kHz", 102, 48000, 7680}, {"events at 8 kHz", 101, 8000, 1280}};
  for (const Case &c : cases) {
    LibreLoop loop;
    MediaEngine engine;
    RtpReceiver peer;
    End a = openEnd(loop, engine);
    NegotiatedMedia m = negotiated({"opus", 48000, 2, 111, ""}, peer.port(), true, true, c.pt);
    m.telephoneEventClock = c.clock;
    update(loop, a, m);
    int status = -1;
    loop.run([&] { status = a.call->sendDtmf("7"); });
    ASSERT_EQ(status, 0) << c.name;
    unsigned endDuration = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (endDuration == 0 && std::chrono::steady_clock::now() < deadline) {
      auto pkt = peer.next(200);
      if (pkt.size() != 16 || (pkt[1] & 0x7f) != c.pt) continue;
      EXPECT_EQ(pkt[12], 7) << c.name;
      if (pkt[13] & 0x80) endDuration = unsigned(pkt[14] << 8 | pkt[15]);
    }
    EXPECT_EQ(endDuration, c.endDuration) << c.name;
    close(loop, a);
  }
}

namespace {
// A call stream (PCMU, telephone events of type 101) that a raw UDP socket on 127.0.0.1 sends
// to, as a peer would; what the stream plays goes to its recorder.
class ReceivingCall {
 public:
  ReceivingCall() {
    a = openEnd(loop, engine);
    update(loop, a, negotiated({"PCMU", 8000, 1, 0, ""}, peer.port(), true, true, 101));
    EXPECT_EQ(engine.bridge().connect(a.call->bridgeSlot(), a.recorderSlot), 0);
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_to.sin_family = AF_INET;
    m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_to.sin_port = htons(a.call->localRtpPort());
  }
  ~ReceivingCall() {
    ::close(m_fd);
    close(loop, a);
  }
  void send(const uint8_t *datagram, size_t len) {
    sendto(m_fd, datagram, len, 0, reinterpret_cast<const sockaddr *>(&m_to), sizeof m_to);
  }

  LibreLoop loop;
  MediaEngine engine;
  RtpReceiver peer;
  End a;

 private:
  int m_fd = -1;
  sockaddr_in m_to{};
};
}  // namespace

TEST(DtmfTest, ReceivedTelephoneEventsAndForeignPayloadsAreNotPlayed) {
  ReceivingCall call;
  End &a = call.a;
  a.recorder->restart();
  for (int i = 0; i < 25; ++i) {
    // An event packet (digit 5, growing duration) and a loud packet of a type not negotiated.
    uint8_t ev[16] = {
        0x80, 101, 0, uint8_t(i), 0, 0, 0, 0, 0, 0, 0, 9, 5, 10, uint8_t((i + 1) * 160 >> 8), uint8_t((i + 1) * 160)};
    call.send(ev, sizeof ev);
    std::vector<uint8_t> other(12 + 160, 0x80);  // PCMA-looking loud bytes under type 8
    other[0] = 0x80;
    other[1] = 8;
    other[3] = uint8_t(i);
    call.send(other.data(), other.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto got = a.recorder->samples();
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(rms(got), 10);
}

// A peer's digit in the middle of its speech, sent as this stack sends it, reaches a call stream
// over its socket: the digit's time is silence, not the tone faded out by concealment (as when
// its packets were left out and their sequence numbers looked lost). The peer sends five frames
// ahead of time, so that a busy machine does not run the stream dry.
TEST(DtmfTest, AReceivedDigitPlaysAsSilenceNotConcealment) {
  ReceivingCall call;
  // Frames of 500 Hz tone, the digit, and tone again.
  std::vector<std::vector<std::vector<uint8_t>>> frames;
  uint16_t seq = 100;
  uint32_t ts = 8000;
  auto packet = [&](uint8_t pt, bool marker, uint32_t stamp, const uint8_t *payload, size_t len) {
    std::vector<uint8_t> p = {0x80,
                              uint8_t((marker ? 0x80 : 0) | pt),
                              uint8_t(seq >> 8),
                              uint8_t(seq),
                              uint8_t(stamp >> 24),
                              uint8_t(stamp >> 16),
                              uint8_t(stamp >> 8),
                              uint8_t(stamp),
                              0,
                              0,
                              0x47,
                              0x11};
    p.insert(p.end(), payload, payload + len);
    ++seq;
    return p;
  };
  const auto tone = sineWave(500, kToneAmplitude, 8000, 160);
  std::vector<uint8_t> pcmu(160);
  for (size_t i = 0; i < pcmu.size(); ++i) pcmu[i] = g711::linearToUlaw(tone[i]);
  auto talk = [&](int n) {
    for (int i = 0; i < n; ++i, ts += 160) frames.push_back({packet(0, false, ts, pcmu.data(), pcmu.size())});
  };
  talk(50);
  DtmfSender dtmf(8000);
  dtmf.queue("5");
  for (DtmfSender::Step step = dtmf.step(ts); step.active; step = dtmf.step(ts)) {
    frames.emplace_back();
    for (size_t i = 0; i < step.payloads.size(); ++i)
      frames.back().push_back(packet(101, step.marker && i == 0, step.timestamp, step.payloads[i].data(), 4));
    ts += 160;
  }
  talk(50);
  call.a.recorder->restart();
  constexpr int kAhead = 5;
  const auto start = std::chrono::steady_clock::now();
  for (size_t f = 0; f < frames.size(); ++f) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (long(f) - kAhead)));
    for (const auto &p : frames[f]) call.send(p.data(), p.size());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto got = call.a.recorder->samples();
  // Each bridge frame from the tone's first to its last (after it the peer stopped, and the
  // stream conceals): the tone, silence, or the tone at a fraction of its level (concealed).
  constexpr size_t kFrame = ConferenceBridge::kFrameSamples;
  std::vector<double> levels;
  std::vector<bool> silent;
  for (size_t at = 0; at + kFrame <= got.size(); at += kFrame) {
    levels.push_back(toneAmplitude(got.data() + at, kFrame, 500, kRate) / kToneAmplitude);
    silent.push_back(rms(got.data() + at, kFrame) < 10);
  }
  const auto loud = [](double level) { return level > 0.85; };
  const auto first = std::find_if(levels.begin(), levels.end(), loud);
  const auto last = std::find_if(levels.rbegin(), levels.rend(), loud).base();
  ASSERT_LT(first, last);
  EXPECT_GE(std::count_if(first, last, loud), 95);
  EXPECT_GE(std::count(silent.begin() + (first - levels.begin()), silent.begin() + (last - levels.begin()), true), 7);
  EXPECT_EQ(std::count_if(first, last, [](double level) { return level > 0.3 && level < 0.7; }), 0);
}

namespace {
// A packet of PCMU from a peer: `freq` Hz at the tone's level, in phase with the timestamp, and
// `padding` octets of RTP padding (RFC 3550 5.1) after it.
std::vector<uint8_t> tonePacket(uint32_t ssrc, uint16_t seq, uint32_t ts, double freq, int padding = 0) {
  std::vector<uint8_t> p = {uint8_t(padding > 0 ? 0xa0 : 0x80), 0, uint8_t(seq >> 8), uint8_t(seq)};
  for (int i = 0; i < 4; ++i) p.push_back(uint8_t(ts >> (24 - 8 * i)));
  for (int i = 0; i < 4; ++i) p.push_back(uint8_t(ssrc >> (24 - 8 * i)));
  for (uint32_t k = 0; k < 160; ++k)
    p.push_back(g711::linearToUlaw(int16_t(std::lround(kToneAmplitude * std::sin(2 * M_PI * freq * (ts + k) / 8000)))));
  if (padding > 0) {
    p.insert(p.end(), size_t(padding) - 1, 0);
    p.push_back(uint8_t(padding));
  }
  return p;
}

// Sends one packet every 20 ms, five ahead of time (a busy machine does not run the stream dry),
// then waits for the stream to play them out; what the call's recorder heard from the first.
std::vector<int16_t> sendPaced(ReceivingCall &call, const std::vector<std::vector<uint8_t>> &packets) {
  call.a.recorder->restart();
  constexpr int kAhead = 5;
  const auto start = std::chrono::steady_clock::now();
  for (size_t f = 0; f < packets.size(); ++f) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (long(f) - kAhead)));
    call.send(packets[f].data(), packets[f].size());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return call.a.recorder->samples();
}

// The median level of `freq` (relative to the tone's) heard from `fromMs` for `ms`.
double levelAt(const std::vector<int16_t> &heard, double freq, int fromMs, int ms) {
  const size_t from = size_t(fromMs) * kRate / 1000, n = size_t(ms) * kRate / 1000;
  if (from + n > heard.size()) return 0;
  return medianToneAmplitude(std::vector<int16_t>(heard.begin() + long(from), heard.begin() + long(from + n)), freq,
                             kRate) /
         kToneAmplitude;
}
}  // namespace

// A peer that pads its packets (RFC 3550 5.1: the P bit, and the last octet counting the padding):
// what reaches the call over its socket is the tone alone, at its level, without the padding's
// zero octets played as full-scale clicks.
TEST(ReceivedRtpTest, PaddingIsNotPlayed) {
  ReceivingCall call;
  std::vector<std::vector<uint8_t>> packets;
  for (uint16_t i = 0; i < 100; ++i)
    packets.push_back(tonePacket(0x1234, uint16_t(3000 + i), 8000u + 160u * i, 500, 4));
  const std::vector<int16_t> heard = sendPaced(call, packets);
  ASSERT_GT(heard.size(), size_t(kRate));
  int peak = 0;
  for (int16_t v : heard) peak = std::max(peak, std::abs(int(v)));
  EXPECT_LT(peak, 1.2 * kToneAmplitude);
  EXPECT_GT(levelAt(heard, 500, 500, 1000), 0.85);
}

// The party comes back after a second of hold music from another source (SSRC), with its own
// source again but its sequence numbers 20000 behind where they stood (a phone or relay that
// started afresh): it is heard at once, not after its numbers pass the old ones (400 s).
TEST(ReceivedRtpTest, ASourceBackBehindWhereItStoodIsHeardAtOnce) {
  ReceivingCall call;
  std::vector<std::vector<uint8_t>> packets;
  uint32_t ts = 8000;
  for (uint16_t i = 0; i < 50; ++i, ts += 160) packets.push_back(tonePacket(0xa, uint16_t(30000 + i), ts, 500));
  for (uint16_t i = 0; i < 50; ++i, ts += 160) packets.push_back(tonePacket(0xb, uint16_t(700 + i), ts + 99999, 700));
  for (uint16_t i = 0; i < 75; ++i, ts += 160) packets.push_back(tonePacket(0xa, uint16_t(10050 + i), ts, 500));
  const std::vector<int16_t> heard = sendPaced(call, packets);
  EXPECT_GT(levelAt(heard, 500, 300, 600), 0.85);    // the party
  EXPECT_GT(levelAt(heard, 700, 1300, 600), 0.85);   // the hold music
  EXPECT_GT(levelAt(heard, 500, 2300, 1000), 0.85);  // the party again
}
