// Media-only stack operations on the running instance's media engine.
#include "sipstack/media_ops.h"

#include "sipstack/media/media_engine.h"
#include "sipstack/media/media_status.h"
#include "sipstack/stack_core.h"

namespace sipstack {
namespace {

// Runs fn(engine) when an instance runs; its media result becomes a status.
template <typename Fn>
Status withEngine(Fn &&fn) {
  // The engine alone is kept for the operation: a destroy() meanwhile lets the instance go, and
  // the engine ends when the last operation on it returns.
  std::shared_ptr<media::MediaEngine> engine;
  if (std::shared_ptr<StackCore> core = currentStack()) engine = core->mediaEngine();
  if (!engine) return kErrStackNotRunning;
  return statusFromMedia(fn(*engine));
}

}  // namespace

Status setNullSoundDevice() {
  return withEngine([](media::MediaEngine &engine) { return engine.setNullSoundDevice(); });
}

Status setSoundDevice(int captureId, int playbackId) {
  return withEngine([&](media::MediaEngine &engine) { return engine.setSoundDevice(captureId, playbackId); });
}

Status refreshAudioDevices() {
  return withEngine([](media::MediaEngine &engine) { return engine.refreshSoundDevices(); });
}

Status enumSoundDevices(std::vector<SoundDeviceInfo> *devices, size_t maxCount) {
  if (!devices) return kErrInvalidArgument;
  devices->clear();
  return withEngine([&](media::MediaEngine &engine) {
    auto list = engine.soundDevices();
    // Never read yet: read it now; without a sound server there are no devices.
    if (list.empty() && engine.refreshSoundDevices() == media::kMediaOk) list = engine.soundDevices();
    for (const auto &d : list) {
      if (devices->size() >= maxCount) break;
      devices->push_back({d.name, d.inputChannels, d.outputChannels, d.defaultRate});
    }
    return int(media::kMediaOk);
  });
}

Status confConnect(int source, int sink) {
  return withEngine([&](media::MediaEngine &engine) { return engine.bridge().connect(source, sink); });
}

Status confDisconnect(int source, int sink) {
  return withEngine([&](media::MediaEngine &engine) { return engine.bridge().disconnect(source, sink); });
}

Status confAdjustRxLevel(int slot, float level) {
  return withEngine([&](media::MediaEngine &engine) { return engine.bridge().adjustRxLevel(slot, level); });
}

Status confAdjustTxLevel(int slot, float level) {
  return withEngine([&](media::MediaEngine &engine) { return engine.bridge().adjustTxLevel(slot, level); });
}

Status createWavPlayer(const std::string &path, int *slot) {
  if (!slot) return kErrInvalidArgument;
  return withEngine([&](media::MediaEngine &engine) {
    int made = -1;
    const int result = engine.createPlayer(path, made);
    if (result == media::kMediaOk) *slot = made;
    return result;
  });
}

Status destroyWavPlayer(int slot) {
  return withEngine([&](media::MediaEngine &engine) { return engine.destroyPlayer(slot); });
}

}  // namespace sipstack
