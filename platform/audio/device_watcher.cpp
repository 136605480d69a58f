// Device watcher: a subscription to source, sink and server events on a private connection.
#include "platform/audio/device_watcher.h"

#include <cerrno>

namespace platform::audio {

DeviceWatcher::~DeviceWatcher() {
  if (!m_ctx.connected()) return;
  PulseContext::Lock lock(m_ctx);
  pa_context_set_subscribe_callback(m_ctx.context(), nullptr, nullptr);
  m_callbacks = {};
}

int DeviceWatcher::start(Callbacks callbacks) {
  if (int err = m_ctx.connect("device watcher")) return err;
  PulseContext::Lock lock(m_ctx);
  m_callbacks = std::move(callbacks);
  pa_context *c = m_ctx.context();
  struct Seed {
    std::string sink;
  } seed;
  bool ok = m_ctx.complete(pa_context_get_server_info(
                               c,
                               [](pa_context *, const pa_server_info *i, void *s) {
                                 if (i && i->default_sink_name) static_cast<Seed *>(s)->sink = i->default_sink_name;
                               },
                               &seed),
                           3000);
  if (!ok) return m_ctx.good() ? ETIMEDOUT : ECONNREFUSED;
  m_defaultSink = seed.sink;
  pa_context_set_subscribe_callback(c, &DeviceWatcher::handleEvent, this);
  auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                     PA_SUBSCRIPTION_MASK_SERVER);
  if (!m_ctx.complete(pa_context_subscribe(c, mask, nullptr, nullptr), 3000))
    return m_ctx.good() ? ETIMEDOUT : ECONNREFUSED;
  return 0;
}

void DeviceWatcher::handleEvent(pa_context *c, pa_subscription_event_type_t t, uint32_t, void *self) {
  auto *w = static_cast<DeviceWatcher *>(self);
  unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  unsigned kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if ((facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
      (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE)) {
    if (w->m_callbacks.devicesChanged) w->m_callbacks.devicesChanged();
  } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    // The server reports every change of its defaults this way; look whether the sink moved.
    if (pa_operation *op = pa_context_get_server_info(c, &DeviceWatcher::handleServerInfo, w)) pa_operation_unref(op);
  }
}

void DeviceWatcher::handleServerInfo(pa_context *, const pa_server_info *info, void *self) {
  auto *w = static_cast<DeviceWatcher *>(self);
  if (!info || !w->m_callbacks.defaultOutputChanged) return;
  std::string sink = info->default_sink_name ? info->default_sink_name : "";
  if (sink == w->m_defaultSink) return;
  w->m_defaultSink = sink;
  w->m_callbacks.defaultOutputChanged();
}

}  // namespace platform::audio
