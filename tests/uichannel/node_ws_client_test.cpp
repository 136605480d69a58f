// The WebSocket server against a real client: the npm "ws" package running under Node.
#include "uichannel/ws_server.h"

#include <gtest/gtest.h>

#include "support/run_command.h"

namespace {

// The callback answers text frames in three ways: "BIG" gets a 10,000,000-byte reply, texts over
// 1000 bytes get "SIZE <n>", and anything else gets "ECHO <text>". Non-text frames and other
// events are ignored. The test passes only if the Node script exits 0 and prints PASS.
TEST(NodeWsClient, TextFragmentsPingCloseCodesAndLimits) {
  WsCallback echo = [](WsServer &server, WsClientId client, int event, const WsFrame *frame) {
    // In the WebSocket standard, opcode 1 marks a text frame.
    if (event != WsEventFrame || frame->opcode != 1) return 0;
    std::string text(reinterpret_cast<const char *>(frame->payload), frame->payloadSize);
    if (text == "BIG")
      WebSocket_Server::SendText(&server, client, std::string(10000000, 'b'));
    else if (text.size() > 1000)
      WebSocket_Server::SendText(&server, client, "SIZE " + std::to_string(text.size()));
    else
      WebSocket_Server::SendText(&server, client, "ECHO " + text);
    return 0;
  };
  auto server = WebSocket_Server::Open(0, echo, 10000000, 1, "127.0.0.1");
  ASSERT_TRUE(server);
  std::string port = std::to_string(WebSocket_Server::Port(*server));
  // The script is given the server's port and the directory that holds the ws package.
  auto result = testsupport::runCommand({"node", KALMI_SOURCE_DIR "/tests/uichannel/node_ws_client.js", port,
                                         KALMI_SOURCE_DIR "/tests/node/node_modules"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("PASS"), std::string::npos) << result.out << result.err;
  WebSocket_Server::Free(server);
}

}  // namespace
