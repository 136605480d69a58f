// Finding a free loopback port for the UI server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class WsServer;

inline constexpr int kUiPortFirst = 10000;
inline constexpr int kUiPortLast = 20000;

// Tries to open a server on one port and address; null when that failed.
using UiServerOpener = std::function<std::shared_ptr<WsServer>(int port, const std::string &bindAddress)>;

struct UiServerOpened {
  std::shared_ptr<WsServer> server;  // null when every port failed
  int port = 0;
};

// Tries every port of kUiPortFirst..kUiPortLast once, beginning after `start` (a random value)
// and wrapping from the last to the first, each on "127.0.0.1" before "::1".
UiServerOpened OpenUiServerOnFreePort(int start, const UiServerOpener &open);

// A random start value in kUiPortFirst - 1 .. kUiPortLast - 1.
int RandomUiPortStart();
