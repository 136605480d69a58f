// libFuzzer target for the path a call's received RTP takes (RtpPlayout, as a call stream runs
// it): libre's header reader, the choice of source, the jitter buffer, telephone events (type
// 101), the negotiated codec's decoder and concealment, and the resampler to the bridge rate,
// paced by bridge frames, without any socket.
//
// Input: one byte choosing the codec (0 PCMU/0, 1 PCMA/8, 2 opus/111, 3 G729/18), then records
//   [frames: 1 byte][length: 2 bytes, big-endian][length bytes: one UDP datagram]
// Each datagram is received, then (frames % 4) bridge frames are read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" {
#include <re.h>
}

#include "sipstack/media/audio_codec.h"
#include "sipstack/media/conference_bridge.h"
#include "sipstack/media/rtp_playout.h"

using sipstack::AudioFormat;
using namespace sipstack::media;

namespace {

AudioFormat formatFor(uint8_t choice) {
  switch (choice & 3) {
    case 0:
      return {"PCMU", 8000, 1, 0, ""};
    case 1:
      return {"PCMA", 8000, 1, 8, ""};
    case 2:
      return {"opus", 48000, 2, 111, "useinbandfec=1"};
    default:
      return {"G729", 8000, 1, 18, "annexb=no"};
  }
}

// Reads one bridge frame and checks what the playout's contract promises of it.
void readFrame(RtpPlayout &playout, int64_t &nowUs) {
  int16_t frame[ConferenceBridge::kFrameSamples];
  nowUs += 20'000;
  playout.readFrame(frame, nowUs);
  const JitterBuffer::Stats &s = playout.bufferStats();
  if (s.played > s.received) std::abort();  // only what a peer sent comes out
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (libre_init() != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const AudioFormat format = formatFor(data[0]);
  std::unique_ptr<AudioCodec> codec = makeAudioCodec(format);
  if (!codec) std::abort();
  RtpPlayout playout;
  playout.start(codec.get(), format.payloadType);
  playout.setTelephoneEvents(101, 8000);
  size_t at = 1;
  int64_t now = 0;  // the bridge's clock, a frame every 20 ms
  while (at + 3 <= size) {
    const unsigned frames = data[at] % 4;
    size_t len = size_t(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    const bool rtp = playout.receive(data + at, len, now);
    if (rtp && len < RTP_HEADER_SIZE) std::abort();
    at += len;
    for (unsigned i = 0; i < frames; ++i) readFrame(playout, now);
  }
  // Play on past the last packet: losses, then the sender taken to have paused.
  for (int i = 0; i < 6; ++i) readFrame(playout, now);
  return 0;
}
