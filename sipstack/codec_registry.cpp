// The built-in codec list and its priority and parameter changes.
#include "sipstack/codec_registry.h"

#include <algorithm>
#include <cctype>

namespace sipstack {
namespace {

bool startsWithNoCase(const std::string &text, const std::string &prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

bool validFmtp(const std::string &fmtp) {
  if (fmtp.size() > 256) return false;
  return std::all_of(fmtp.begin(), fmtp.end(),
                     [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

CodecRegistry &CodecRegistry::instance() {
  static CodecRegistry registry;
  return registry;
}

CodecRegistry::CodecRegistry() { resetToDefaults(); }

void CodecRegistry::resetToDefaults() {
  std::vector<Codec> codecs;
  auto add = [&codecs](std::string id, std::string description, uint8_t priority,
                       AudioFormat format, CodecParam param) {
    const int order = static_cast<int>(codecs.size());
    codecs.push_back({std::move(id), std::move(description), priority, order, std::move(format),
                      std::move(param)});
  };
  add("PCMU/8000/1", "G.711 u-law", 128, {"PCMU", 8000, 1, 0, ""},
      {8000, 1, 64000, 64000, 20, true, true, ""});
  add("PCMA/8000/1", "G.711 A-law", 128, {"PCMA", 8000, 1, 8, ""},
      {8000, 1, 64000, 64000, 20, true, true, ""});
  // Opus runs at the bridge's 16 kHz each way: a peer need not spend its bits above 8 kHz.
  const std::string opus = "useinbandfec=1;maxplaybackrate=16000;sprop-maxcapturerate=16000";
  add("opus/48000/2", "Opus", 130, {"opus", 48000, 2, 111, opus},
      {48000, 2, 24000, 64000, 20, true, true, opus});
  add("G729/8000/1", "G.729", 128, {"G729", 8000, 1, 18, "annexb=no"},
      {8000, 1, 8000, 8000, 20, true, true, "annexb=no"});
  std::lock_guard lock(m_mutex);
  m_codecs = std::move(codecs);
}

std::vector<const CodecRegistry::Codec *> CodecRegistry::sortedLocked() const {
  std::vector<const Codec *> sorted;
  for (const Codec &codec : m_codecs) sorted.push_back(&codec);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Codec *a, const Codec *b) {
    if (a->priority != b->priority) return a->priority > b->priority;
    return a->order < b->order;
  });
  return sorted;
}

CodecRegistry::Codec *CodecRegistry::findLocked(const std::string &idPrefix) {
  if (idPrefix.empty()) return nullptr;
  for (Codec &codec : m_codecs) {
    if (startsWithNoCase(codec.id, idPrefix)) return &codec;
  }
  return nullptr;
}

std::vector<CodecEntry> CodecRegistry::enumerate() const {
  std::lock_guard lock(m_mutex);
  std::vector<CodecEntry> list;
  for (const Codec *codec : sortedLocked())
    list.push_back({codec->id, codec->priority, codec->description});
  return list;
}

Status CodecRegistry::setPriority(const std::string &idPrefix, uint8_t priority) {
  if (idPrefix.empty()) return kErrInvalidArgument;
  std::lock_guard lock(m_mutex);
  bool found = false;
  for (Codec &codec : m_codecs) {
    if (startsWithNoCase(codec.id, idPrefix)) {
      codec.priority = priority;
      found = true;
    }
  }
  return found ? kSuccess : kErrNotFound;
}

Status CodecRegistry::getParam(const std::string &idPrefix, CodecParam *param) const {
  if (!param) return kErrInvalidArgument;
  std::lock_guard lock(m_mutex);
  const Codec *codec = const_cast<CodecRegistry *>(this)->findLocked(idPrefix);
  if (!codec) return kErrNotFound;
  *param = codec->param;
  return kSuccess;
}

Status CodecRegistry::setParam(const std::string &idPrefix, const CodecParam &param) {
  std::lock_guard lock(m_mutex);
  Codec *codec = findLocked(idPrefix);
  if (!codec) return kErrNotFound;
  if (param.clockRate != codec->param.clockRate || param.channels != codec->param.channels)
    return kErrInvalidArgument;
  if (param.frameMs < 10 || param.frameMs > 120 || param.frameMs % 10 != 0)
    return kErrInvalidArgument;
  if (!validFmtp(param.fmtp)) return kErrInvalidArgument;
  codec->param = param;
  codec->format.fmtp = param.fmtp;
  return kSuccess;
}

std::vector<AudioFormat> CodecRegistry::offerFormats() const {
  std::lock_guard lock(m_mutex);
  std::vector<AudioFormat> formats;
  bool wideClock = false;
  for (const Codec *codec : sortedLocked()) {
    if (codec->priority == 0) continue;
    formats.push_back(codec->format);
    wideClock = wideClock || codec->format.clockRate == 48000;
  }
  formats.push_back({"telephone-event", 8000, 1, kTelephoneEventPt, "0-16"});
  if (wideClock) formats.push_back({"telephone-event", 48000, 1, kTelephoneEvent48kPt, "0-16"});
  return formats;
}

}  // namespace sipstack
