// Device listing through the server's source, sink and server-info queries.
#include "platform/audio/sound_devices.h"

#include <cerrno>

namespace platform::audio {
namespace {

struct Query {
  PulseContext *ctx;
  SoundDeviceListing listing;
  std::vector<SoundDeviceInfo> sinks;
};

void onSource(pa_context *, const pa_source_info *i, int eol, void *arg) {
  auto *q = static_cast<Query *>(arg);
  if (eol || !i) return;
  q->listing.devices.push_back({i->description ? i->description : i->name, i->name, i->sample_spec.channels, 0,
                                i->sample_spec.rate});
}

void onSink(pa_context *, const pa_sink_info *i, int eol, void *arg) {
  auto *q = static_cast<Query *>(arg);
  if (eol || !i) return;
  q->sinks.push_back({i->description ? i->description : i->name, i->name, 0, i->sample_spec.channels,
                      i->sample_spec.rate});
}

void onServer(pa_context *, const pa_server_info *i, void *arg) {
  auto *q = static_cast<Query *>(arg);
  if (!i) return;
  q->listing.defaultSink = i->default_sink_name ? i->default_sink_name : "";
  q->listing.defaultSource = i->default_source_name ? i->default_source_name : "";
}

}  // namespace

int listSoundDevices(PulseContext &ctx, SoundDeviceListing &out, int timeoutMs) {
  if (!ctx.connected()) return ECONNREFUSED;
  PulseContext::Lock lock(ctx);
  if (!ctx.good()) return ECONNREFUSED;
  Query q{&ctx, {}, {}};
  pa_context *c = ctx.context();
  if (!ctx.complete(pa_context_get_source_info_list(c, onSource, &q), timeoutMs) ||
      !ctx.complete(pa_context_get_sink_info_list(c, onSink, &q), timeoutMs) ||
      !ctx.complete(pa_context_get_server_info(c, onServer, &q), timeoutMs))
    return ctx.good() ? ETIMEDOUT : ECONNREFUSED;
  for (auto &s : q.sinks) q.listing.devices.push_back(std::move(s));
  out = std::move(q.listing);
  return 0;
}

}  // namespace platform::audio
