#include "core/runtime/portal_hooks.h"

namespace {
PortalHooks Hooks;
}

void SetPortalHooks(PortalHooks hooks) { Hooks = std::move(hooks); }
const PortalHooks &GetPortalHooks() { return Hooks; }
