// The text protocol between the user-interface page and the program: requests (REQ), responses
// (RES) and events (EVT) over the UI WebSocket server.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/custom_events.h"
#include "uichannel/ws_server.h"

// What the protocol calls outside the UI channel. Set once before the server opens; the functions
// run on the server's event thread.
struct UiChannelHooks {
  // The request dispatcher: command and arguments in, result text out ("" sends no response).
  std::function<std::string(const std::string &command, std::vector<std::string> &arguments)> handleRequest;
  // Posts a custom event to the main loop (window 0) with object = client handle, type and data.
  std::function<void(int code, WsClientId client, std::int64_t type, std::int64_t data)> postEvent;
  // Registers the calling thread with the SIP stack when the stack does not know it yet; called
  // before every request.
  std::function<void()> registerStackThread;
};

// Installs the hooks. Call before WebSocket_Server::Open; not while a server delivers events.
void SetUiChannelHooks(UiChannelHooks hooks);

// The server callback (pass it to WebSocket_Server::Open): connect and disconnect are logged and
// posted; text frames go to HandleMessage; other frames are logged and decide
// ClosedBeforeEstablished. Always 0. Event thread.
int WsEventHandler(WsServer &server, WsClientId client, int event, const WsFrame *frame);

// Reads one text message; a request is dispatched and its response sent to `client`. Logs the
// message (credentials left out), the response (secrets left out) and the time taken. Always 0.
int HandleMessage(WsServer &server, WsClientId client, const std::string &text);

// The request HandleMessage is running on the calling thread, so that a handler may answer it
// later from another thread (the portal commands run on a worker of their own and return "",
// which sends nothing at once). Null outside a request.
struct PendingRequest {
  WsServer *server = nullptr;
  WsClientId client = 0;
  std::string requestId;
  std::string command;
};
const PendingRequest *CurrentRequest();

// Sends "RES <id> <result>" for `request` with HandleMessage's logging rules; an empty result
// sends nothing, a client that is gone is passed over. Any thread, while the server is open:
// whoever answers late must be stopped before WebSocket_Server::Free.
void SendLateResponse(const PendingRequest &request, const std::string &result);

// Sends "EVT " + text to every client of `clientList`, logging it once and each client. Handles
// whose clients are gone are passed over. Main thread.
void SendEvent(WsServer *server, const std::vector<WsClientId> &clientList, const std::string &text);

// 1 when the last non-text frame seen carried the reason "is closed before the connection is
// established"; read and cleared on disconnect. Event thread only.
extern int ClosedBeforeEstablished;

// A request split into its parts (exposed for tests).
struct ParsedRequest {
  std::string kind;
  std::string requestId;
  std::string command;
  std::string rest;
  std::vector<std::string> arguments;
};
ParsedRequest ParseRequest(std::string_view text);
