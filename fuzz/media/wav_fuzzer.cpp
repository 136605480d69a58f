// libFuzzer target for the WAVE reader: any bytes a sound file may hold, read in memory, from a
// file, and as a looping player at the bridge rate.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "platform/audio/wav_file.h"
#include "sipstack/media/conference_bridge.h"
#include "sipstack/media/media_status.h"
#include "sipstack/media/wav_player_port.h"

namespace {

using platform::audio::MonoSound;

std::string g_dir;   // private folder for the one file the path readers need
std::string g_file;  // g_dir/input.wav

void removeDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

bool writeFile(const std::string &bytes) {
  std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
  return static_cast<bool>(out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())));
}

// A file that parses plays at the bridge rate from any supported rate, round and round.
void playAsBridgePort() {
  std::shared_ptr<sipstack::media::WavPlayerPort> port;
  const int rc = sipstack::media::WavPlayerPort::load(g_file, port);
  if (rc == sipstack::media::kMediaFileFormat) return;  // too short to survive resampling
  if (rc != sipstack::media::kMediaOk || !port) std::abort();
  int16_t frame[sipstack::media::ConferenceBridge::kFrameSamples];
  for (int i = 0; i < 3; ++i) {
    if (!port->readFrame(frame)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/wav_fuzzer.XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  g_dir = pattern;
  g_file = g_dir + "/input.wav";
  std::atexit(removeDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  MonoSound sound;
  sound.sampleRate = 7;
  sound.samples = {1, 2, 3};
  const int rc = platform::audio::parseWav(bytes, sound);
  if (rc != 0) {
    // A failure is one of the documented codes and leaves the caller's value alone.
    if (rc != EBADMSG && rc != ENOTSUP) std::abort();
    if (sound.sampleRate != 7 || sound.samples.size() != 3) std::abort();
    return 0;
  }
  if (sound.sampleRate < 1000 || sound.sampleRate > 384000) std::abort();
  if (sound.samples.empty() || sound.samples.size() > size) std::abort();

  // The file reader agrees with the in-memory reader.
  if (!writeFile(bytes)) std::abort();
  MonoSound fromFile;
  if (platform::audio::readWavFile(g_file, fromFile) != 0) std::abort();
  if (fromFile.sampleRate != sound.sampleRate || fromFile.samples != sound.samples) std::abort();
  playAsBridgePort();
  return 0;
}
