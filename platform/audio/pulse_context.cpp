// PulseAudio connection: threaded loop start-up, state tracking and bounded waits.
#include "platform/audio/pulse_context.h"

#include "platform/audio/audio_thread_priority.h"

#include <cerrno>
#include <chrono>
#include <mutex>

namespace platform::audio {
namespace {

// pa_threaded_mainloop_wait has no time-out; a timer event wakes the waiter every 50 ms so the
// deadline is noticed even when the server sends nothing.
void wakeWaiter(pa_mainloop_api *api, pa_time_event *e, const struct timeval *, void *loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
  struct timeval tv;
  api->time_restart(e, pa_timeval_add(pa_gettimeofday(&tv), 50 * 1000));
}

void noteServerName(pa_context *, const pa_server_info *info, void *name) {
  if (info && info->server_name) *static_cast<std::string *>(name) = info->server_name;
}

std::mutex g_identityMutex;  // guards g_applicationName, g_iconName
std::string g_applicationName;
std::string g_iconName;

// The client's properties: who it is, and that its audio is a phone call's.
pa_proplist *clientProperties(const std::string &clientName) {
  pa_proplist *props = pa_proplist_new();
  std::lock_guard<std::mutex> g(g_identityMutex);
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME,
                   g_applicationName.empty() ? clientName.c_str() : g_applicationName.c_str());
  if (!g_iconName.empty()) {
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, g_iconName.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, g_iconName.c_str());
  }
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
  return props;
}

}  // namespace

void setSoundClientIdentity(const std::string &applicationName, const std::string &iconName) {
  std::lock_guard<std::mutex> g(g_identityMutex);
  g_applicationName = applicationName;
  g_iconName = iconName;
}

PulseContext::~PulseContext() {
  if (!m_loop) return;
  if (m_context) {
    pa_threaded_mainloop_lock(m_loop);
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    pa_threaded_mainloop_unlock(m_loop);
  }
  pa_threaded_mainloop_stop(m_loop);
  pa_threaded_mainloop_free(m_loop);
}

void PulseContext::handleState(pa_context *c, void *self) {
  auto *ctx = static_cast<PulseContext *>(self);
  ctx->signal();
  if (ctx->m_up && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && !ctx->m_lostReported) {
    ctx->m_lostReported = true;
    if (ctx->m_onLost) ctx->m_onLost();
  }
}

bool PulseContext::good() const {
  return m_context && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context));
}

int PulseContext::connect(const std::string &clientName, int timeoutMs) {
  if (m_loop) return m_context ? 0 : ECONNREFUSED;
  m_loop = pa_threaded_mainloop_new();
  if (!m_loop) return ENOMEM;
  pa_proplist *props = clientProperties(clientName);
  pa_context *ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), nullptr, props);
  pa_proplist_free(props);
  if (!ctx) return ENOMEM;
  pa_context_set_state_callback(ctx, &PulseContext::handleState, this);
  if (pa_threaded_mainloop_start(m_loop) < 0) {
    pa_context_unref(ctx);
    return ENOMEM;
  }
  pa_threaded_mainloop_lock(m_loop);
  bool ready = false;
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    m_context = ctx;  // waitFor needs it for the failure check
    ready = waitFor([ctx] { return pa_context_get_state(ctx) == PA_CONTEXT_READY; }, timeoutMs);
    m_context = nullptr;
  }
  if (!ready) {
    pa_context_set_state_callback(ctx, nullptr, nullptr);
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
  } else {
    m_context = ctx;
    m_up = true;
    // Without an answer the name stays empty: streams then take the settings for PulseAudio.
    complete(pa_context_get_server_info(ctx, noteServerName, &m_serverName), timeoutMs);
  }
  pa_threaded_mainloop_unlock(m_loop);
  return ready ? 0 : ECONNREFUSED;
}

void PulseContext::raiseLoopPriority() {
  if (!m_loop) return;
  Lock lock(*this);
  pa_mainloop_api_once(
      pa_threaded_mainloop_get_api(m_loop), [](pa_mainloop_api *, void *) { raiseAudioThreadPriority(); }, nullptr);
}

bool PulseContext::waitFor(const std::function<bool()> &done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_loop);
  struct timeval tv;
  pa_time_event *timer = api->time_new(api, pa_timeval_add(pa_gettimeofday(&tv), 50 * 1000), wakeWaiter, m_loop);
  bool ok = done();
  while (!ok) {
    if (m_context && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) == 0 &&
        pa_context_get_state(m_context) != PA_CONTEXT_UNCONNECTED)
      break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    pa_threaded_mainloop_wait(m_loop);
    ok = done();
  }
  api->time_free(timer);
  return ok;
}

bool PulseContext::complete(pa_operation *op, int timeoutMs) {
  if (!op) return false;
  pa_operation_set_state_callback(
      op, [](pa_operation *, void *loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0); },
      m_loop);
  bool done = waitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeoutMs);
  bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
  if (!done) pa_operation_cancel(op);
  pa_operation_set_state_callback(op, nullptr, nullptr);
  pa_operation_unref(op);
  return ok;
}

}  // namespace platform::audio
