// The program's UI server in a process of its own, for the round-trip comparison: the real
// WebSocket server and UI protocol (every request and answer logged, as the program runs) with a
// request handler that answers "OK". Prints the port it listens on; ends when its standard input
// closes.
// Usage: uichannel_bench_server <log file>   ("" runs without a log)
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"
#include "uichannel/ui_protocol.h"
#include "uichannel/ws_server.h"

int main(int argc, char **argv) {
  const std::string logFile = argc > 1 ? argv[1] : "";
  if (!logFile.empty()) SetLogFile(logFile);
  UiChannelHooks hooks;
  hooks.handleRequest = [](const std::string &, std::vector<std::string> &) -> std::string { return "OK"; };
  hooks.postEvent = [](int, WsClientId, std::int64_t, std::int64_t) {};
  SetUiChannelHooks(hooks);
  auto server = WebSocket_Server::Open(0, WsEventHandler, 10000000, 1, "127.0.0.1");
  if (!server) return 1;
  std::printf("%u\n", static_cast<unsigned>(WebSocket_Server::Port(*server)));
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  WebSocket_Server::Free(server);
  return 0;
}
