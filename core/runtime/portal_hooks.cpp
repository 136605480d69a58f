/*
 * Holds the process-wide portal hooks and the menu-retitling operation. The hooks are set unlocked
 * on the main thread, while the retitle slot is guarded because any thread may call it.
 */
#include "core/runtime/portal_hooks.h"

#include <mutex>

namespace {
PortalHooks Hooks;
std::mutex RetitleMutex;  // guards Retitle
std::function<int(const std::string &)> Retitle;
}  // namespace

void SetPortalHooks(PortalHooks hooks) { Hooks = std::move(hooks); }
const PortalHooks &GetPortalHooks() { return Hooks; }

void SetRetitleAppMenuOperation(std::function<int(const std::string &name)> operation) {
  std::lock_guard<std::mutex> lock(RetitleMutex);
  Retitle = std::move(operation);
}

int CallRetitleAppMenu(const std::string &name) {
  std::function<int(const std::string &)> retitle;
  {
    std::lock_guard<std::mutex> lock(RetitleMutex);
    // The operation is copied out so that it runs without the lock held.
    retitle = Retitle;
  }
  return retitle ? retitle(name) : 0;
}
