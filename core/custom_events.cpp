// The process-wide sink behind PostCustomEvent.
#include "core/custom_events.h"

#include <memory>
#include <mutex>

namespace {

// Guards g_sink; the sink is called outside the lock from a shared copy.
std::mutex g_sinkMutex;
std::shared_ptr<const CustomEventSink> g_sink;

}  // namespace

bool IsCustomEventCode(int code) { return code >= UI_Event_Close && code <= Event_GatewayAdded && code != 0x10005; }

void SetCustomEventSink(CustomEventSink sink) {
  auto shared = sink ? std::make_shared<const CustomEventSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_sink = std::move(shared);
}

bool PostCustomEvent(int code, int64_t object, int64_t type, int64_t data) {
  if (!IsCustomEventCode(code)) return false;
  std::shared_ptr<const CustomEventSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    sink = g_sink;
  }
  if (!sink) return false;
  (*sink)(code, object, type, data);
  return true;
}
