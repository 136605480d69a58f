/*
 * Walks the UI port range once from a random start, trying each port on IPv4 and then IPv6
 * loopback until the opener succeeds.
 */
#include "core/runtime/ui_server_port.h"

#include <random>

UiServerOpened OpenUiServerOnFreePort(int start, const UiServerOpener &open) {
  constexpr int count = kUiPortLast - kUiPortFirst + 1;
  // The double modulo keeps a negative start in range. For example, start 10005 gives offset 6, so
  // the first port tried is 10006.
  int offset = ((start + 1 - kUiPortFirst) % count + count) % count;
  for (int i = 0; i < count; ++i) {
    int port = kUiPortFirst + (offset + i) % count;
    for (const char *address : {"127.0.0.1", "::1"}) {
      if (auto server = open(port, address)) return {std::move(server), port};
    }
  }
  return {};
}

int RandomUiPortStart() {
  std::random_device seed;
  std::uniform_int_distribution<int> pick(kUiPortFirst - 1, kUiPortLast - 1);
  return pick(seed);
}
