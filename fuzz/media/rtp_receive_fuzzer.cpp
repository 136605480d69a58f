// libFuzzer target for the path a call's received RTP takes: libre's header reader, the jitter
// buffer, the negotiated codec's decoder and concealment, and the resampler to the bridge rate,
// paced by bridge frames the way a call stream reads them, without any socket.
//
// Input: one byte choosing the codec (0 PCMU/0, 1 PCMA/8, 2 opus/111, 3 G729/18), then records
//   [frames: 1 byte][length: 2 bytes, big-endian][length bytes: one UDP datagram]
// Each datagram is received, then (frames % 4) bridge frames are read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <re.h>
}

#include "sipstack/media/audio_codec.h"
#include "sipstack/media/conference_bridge.h"
#include "sipstack/media/jitter_buffer.h"
#include "sipstack/media/resampler.h"
#include "sipstack/media/re_handle.h"

using sipstack::AudioFormat;
using namespace sipstack::media;

namespace {

constexpr size_t kBridgeFrame = ConferenceBridge::kFrameSamples;
constexpr size_t kJitterDepth = 12;        // as a call stream holds it
constexpr size_t kMaxDecodedFrames = 10;   // as a call stream keeps at most
constexpr size_t kMaxOpusSamples = 5760;   // 120 ms at 48 kHz, the longest Opus packet
constexpr size_t kG729Frame = 10, kG729Samples = 80;

AudioFormat formatFor(uint8_t choice) {
  switch (choice & 3) {
    case 0: return {"PCMU", 8000, 1, 0, ""};
    case 1: return {"PCMA", 8000, 1, 8, ""};
    case 2: return {"opus", 48000, 2, 111, "useinbandfec=1"};
    default: return {"G729", 8000, 1, 18, "annexb=no"};
  }
}

// One received stream: the steps the call stream (rtp_stream.cpp) takes for each datagram and
// each bridge frame, rebuilt here from the public pieces because the stream itself only runs on
// a socket; keep the two in step. The pieces' contracts are checked on every call.
class ReceivePath {
 public:
  explicit ReceivePath(const AudioFormat &format)
      : m_format(format),
        m_codec(makeAudioCodec(format)),
        m_jitter(2, kJitterDepth) {
    if (!m_codec) std::abort();
    m_resampler = std::make_unique<Resampler>(m_codec->sampleRate(), ConferenceBridge::kSampleRate);
  }

  void receive(const uint8_t *datagram, size_t len) {
    ReHandle<struct mbuf> mb(mbuf_alloc(len ? len : 1));
    if (!mb) std::abort();
    if (len && mbuf_write_mem(mb.get(), datagram, len) != 0) std::abort();
    mb.get()->pos = 0;
    struct rtp_header hdr {};
    if (len < RTP_HEADER_SIZE || rtp_hdr_decode(&hdr, mb.get()) != 0 || hdr.ver != RTP_VERSION) return;
    if (mbuf_get_left(mb.get()) > len) std::abort();
    if (hdr.pt != m_format.payloadType) return;  // telephone events and strangers are ignored
    const uint8_t *payload = mbuf_buf(mb.get());
    const size_t payloadLen = mbuf_get_left(mb.get());
    m_jitter.put(hdr.seq, hdr.ts, payload, payloadLen);
    m_sent.emplace(hdr.seq, std::string(reinterpret_cast<const char *>(payload), payloadLen));
    if (m_jitter.size() > kJitterDepth) std::abort();
  }

  // One bridge frame of the received audio.
  void readFrame() {
    const size_t cf = m_codec->frameSamples();
    for (int round = 0; m_out.size() < kBridgeFrame && round < 8; ++round) {
      while (m_decoded.size() < cf) {
        JitterBuffer::Packet p;
        const JitterBuffer::Result r = m_jitter.get(p);
        if (r == JitterBuffer::Result::Packet) {
          const std::string payload(p.payload.begin(), p.payload.end());
          if (!m_sent.count({p.seq, payload})) std::abort();  // only what a peer sent comes out
          if (!decode(p.payload)) conceal();
          if (m_decoded.size() > kMaxDecodedFrames * cf)
            m_decoded.erase(m_decoded.begin(), m_decoded.end() - long(kMaxDecodedFrames * cf));
        } else if (r == JitterBuffer::Result::Lost) {
          const JitterBuffer::Packet *next = m_jitter.following();
          if (!next || !m_codec->recover(next->payload.data(), next->payload.size(), m_decoded)) conceal();
        } else {
          m_decoded.resize(cf, 0);
        }
      }
      const size_t before = m_out.size();
      m_resampler->process(m_decoded.data(), cf, m_out);
      if (m_out.size() - before > cf * ConferenceBridge::kSampleRate / m_codec->sampleRate() + 16) std::abort();
      m_decoded.erase(m_decoded.begin(), m_decoded.begin() + long(cf));
    }
    if (m_out.size() < kBridgeFrame) m_out.resize(kBridgeFrame, 0);
    m_out.erase(m_out.begin(), m_out.begin() + long(kBridgeFrame));
    const JitterBuffer::Stats &s = m_jitter.stats();
    if (s.played > s.received) std::abort();
  }

 private:
  bool decode(const std::vector<uint8_t> &payload) {
    const size_t before = m_decoded.size();
    const bool ok = m_codec->decode(payload.data(), payload.size(), m_decoded);
    const size_t added = m_decoded.size() - before;
    if (!ok) {
      if (added != 0) std::abort();
      return false;
    }
    if (added == 0) std::abort();
    const std::string &name = m_format.name;
    if ((name == "PCMU" || name == "PCMA") && added != payload.size()) std::abort();
    if (name == "opus" && added > kMaxOpusSamples) std::abort();
    if (name == "G729" && added > (payload.size() / kG729Frame + 1) * kG729Samples) std::abort();
    return true;
  }

  void conceal() {
    const size_t before = m_decoded.size();
    m_codec->conceal(m_decoded);
    if (m_decoded.size() - before != m_codec->frameSamples()) std::abort();
  }

  AudioFormat m_format;
  std::unique_ptr<AudioCodec> m_codec;
  std::unique_ptr<Resampler> m_resampler;
  JitterBuffer m_jitter;
  std::set<std::pair<uint16_t, std::string>> m_sent;  // every payload handed to the buffer
  std::vector<int16_t> m_decoded;                      // at the codec rate
  std::vector<int16_t> m_out;                          // at the bridge rate
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (libre_init() != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  ReceivePath path(formatFor(data[0]));
  size_t at = 1;
  while (at + 3 <= size) {
    const unsigned frames = data[at] % 4;
    size_t len = size_t(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    path.receive(data + at, len);
    at += len;
    for (unsigned i = 0; i < frames; ++i) path.readFrame();
  }
  // Play on past the last packet: losses, then the sender taken to have paused.
  for (int i = 0; i < 6; ++i) path.readFrame();
  return 0;
}
