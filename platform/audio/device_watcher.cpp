// Device watcher: a subscription to source, sink and server events on a private connection,
// made again whenever the server comes back.
#include "platform/audio/device_watcher.h"

#include <algorithm>
#include <cerrno>

namespace platform::audio {

DeviceWatcher::~DeviceWatcher() {
  {
    std::lock_guard<std::mutex> g(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
  if (!m_ctx) return;
  PulseContext::Lock lock(*m_ctx);
  pa_context_set_subscribe_callback(m_ctx->context(), nullptr, nullptr);
  m_callbacks = {};
}

int DeviceWatcher::start(Callbacks callbacks, ReconnectBackoff backoff) {
  m_callbacks = std::move(callbacks);
  m_backoff = backoff;
  const int result = connect();
  m_thread = std::thread([this] { run(); });
  return result;
}

int DeviceWatcher::connect() {
  {
    std::lock_guard<std::mutex> g(m_mutex);
    m_lost = false;
  }
  auto ctx = std::make_unique<PulseContext>();
  ctx->setLostHandler([this] {
    {
      std::lock_guard<std::mutex> g(m_mutex);
      m_lost = true;
    }
    m_wake.notify_all();
  });
  if (int err = ctx->connect("device watcher")) return err;
  PulseContext::Lock lock(*ctx);
  pa_context *c = ctx->context();
  struct Seed {
    std::string sink;
  } seed;
  bool ok = ctx->complete(pa_context_get_server_info(
                              c,
                              [](pa_context *, const pa_server_info *i, void *s) {
                                if (i && i->default_sink_name) static_cast<Seed *>(s)->sink = i->default_sink_name;
                              },
                              &seed),
                          3000);
  if (!ok) return ctx->good() ? ETIMEDOUT : ECONNREFUSED;
  m_defaultSink = seed.sink;
  pa_context_set_subscribe_callback(c, &DeviceWatcher::handleEvent, this);
  auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                     PA_SUBSCRIPTION_MASK_SERVER);
  if (!ctx->complete(pa_context_subscribe(c, mask, nullptr, nullptr), 3000)) {
    pa_context_set_subscribe_callback(c, nullptr, nullptr);
    return ctx->good() ? ETIMEDOUT : ECONNREFUSED;
  }
  m_ctx = std::move(ctx);
  return 0;
}

void DeviceWatcher::run() {
  auto wait = m_backoff.first;
  for (;;) {
    if (m_ctx) {
      {
        std::unique_lock<std::mutex> g(m_mutex);
        m_wake.wait(g, [this] { return m_stop || m_lost; });
        if (m_stop) return;
      }
      {
        PulseContext::Lock lock(*m_ctx);
        pa_context_set_subscribe_callback(m_ctx->context(), nullptr, nullptr);
      }
      m_ctx.reset();
      report(m_callbacks.devicesChanged);  // its devices are gone with it
      wait = m_backoff.first;
    }
    {
      std::unique_lock<std::mutex> g(m_mutex);
      if (m_wake.wait_for(g, wait, [this] { return m_stop; })) return;
    }
    if (connect() == 0) {
      report(m_callbacks.devicesChanged);
    } else {
      wait = m_backoff.after(wait);
    }
  }
}

void DeviceWatcher::report(const std::function<void()> &callback) {
  std::lock_guard<std::mutex> g(m_reportMutex);
  if (callback) callback();
}

void DeviceWatcher::handleEvent(pa_context *c, pa_subscription_event_type_t t, uint32_t, void *self) {
  auto *w = static_cast<DeviceWatcher *>(self);
  unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  unsigned kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if ((facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
      (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE)) {
    w->report(w->m_callbacks.devicesChanged);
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
  w->report(w->m_callbacks.defaultOutputChanged);
}

}  // namespace platform::audio
