// The UI text protocol: the server callback, request reading with its logging rules, event broadcast.
#include "uichannel/ui_protocol.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "core/log.h"

int ClosedBeforeEstablished = 0;

namespace {

std::mutex HooksMutex;  // guards Hooks
UiChannelHooks Hooks;

// Returns a copy so that the hooks are called without holding HooksMutex; a hook that calls
// SetUiChannelHooks therefore cannot block on the lock.
UiChannelHooks currentHooks() {
  std::lock_guard<std::mutex> lock(HooksMutex);
  return Hooks;
}

// Requests whose arguments carry passwords or encrypted accounts.
bool carriesCredentials(const std::string &command) {
  // The match is exact and case-sensitive. For these commands the request log shows only "REQ <id>
  // <command>", leaving every argument out.
  return command == "REGISTER" || command == "LOGIN" || command == "DECRYPTQR" || command == "SET_CONFIG";
}

// Responses whose payload carries credentials when they succeed.
bool answerCarriesCredentials(const std::string &command) {
  return command == "DECRYPTQR" || command == "GET_CONFIG" || command == "USEREXT";
}

std::string clientText(WsClientId client) { return std::to_string(client); }

// This is thread_local, so CurrentRequest returns null on any thread except the one running
// HandleMessage. It points at a stack object that is valid only while the handler runs.
thread_local const PendingRequest *RunningRequest = nullptr;

void sendResponse(WsServer &server, WsClientId client, const std::string &requestId, const std::string &command,
                  const std::string &result) {
  // An empty result means the handler will answer later through SendLateResponse, so nothing goes
  // out now.
  if (result.empty()) return;
  std::string response = "RES " + requestId + " " + result;
  // Only "OK" or a result starting with "OK " counts as success; "OKAY" does not. Failed answers
  // to credential commands are logged in full, since they carry no payload.
  bool ok = result == "OK" || result.rfind("OK ", 0) == 0;
  if (ok && answerCarriesCredentials(command))
    WriteLog("HandleMessage RES " + requestId + " OK");
  else
    WriteLog("HandleMessage " + response);
  WebSocket_Server::SendText(&server, client, response);
}

}  // namespace

void SetUiChannelHooks(UiChannelHooks hooks) {
  std::lock_guard<std::mutex> lock(HooksMutex);
  Hooks = std::move(hooks);
}

// For example, "REQ 7 LOGIN a b" gives kind "REQ", id "7", command "LOGIN", rest "a b" and
// arguments ["a", "b"]. Text without a blank leaves every field empty. A kind other than REQ fills
// in only the kind.
ParsedRequest ParseRequest(std::string_view text) {
  ParsedRequest parsed;
  std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return parsed;  // no kind
  parsed.kind = std::string(text.substr(0, blank));
  if (parsed.kind != "REQ") return parsed;
  std::string_view rest = text.substr(blank + 1);

  blank = rest.find(' ');
  // substr with npos runs to the end, so "REQ 7" gives id "7" with an empty command and a single
  // empty argument.
  parsed.requestId = std::string(rest.substr(0, blank));
  if (blank != std::string_view::npos) {
    rest = rest.substr(blank + 1);
    blank = rest.find(' ');
    parsed.command = std::string(rest.substr(0, blank));
    if (blank != std::string_view::npos) parsed.rest = std::string(rest.substr(blank + 1));
  }

  const std::string &r = parsed.rest;
  // A rest that starts like JSON is kept whole as one argument, so blanks inside it do not split
  // it.
  if (!r.empty() && (r[0] == '{' || r[0] == '[' || r[0] == '"')) {
    parsed.arguments.push_back(r);
  } else {
    // Empty fields are kept: "a  b" splits into "a", "", "b", and an empty rest gives one empty
    // argument.
    std::size_t start = 0;
    for (;;) {
      std::size_t next = r.find(' ', start);
      parsed.arguments.push_back(r.substr(start, next == std::string::npos ? std::string::npos : next - start));
      if (next == std::string::npos) break;
      start = next + 1;
    }
  }
  return parsed;
}

int HandleMessage(WsServer &server, WsClientId client, const std::string &text) {
  auto start = std::chrono::steady_clock::now();
  ParsedRequest request = ParseRequest(text);
  bool isRequest = request.kind == "REQ";

  if (isRequest && carriesCredentials(request.command))
    WriteLog("REQ " + request.requestId + " " + request.command);
  else
    WriteLog(text);

  if (isRequest) {
    UiChannelHooks hooks = currentHooks();
    std::string result;
    if (hooks.handleRequest) {
      // `pending` lives in this stack frame and is unpublished again below. A handler that answers
      // later must copy it before returning.
      const PendingRequest pending{&server, client, request.requestId, request.command};
      RunningRequest = &pending;
      try {
        result = hooks.handleRequest(request.command, request.arguments);
      } catch (const std::exception &e) {
        // No request may take the program down; the page hears of the failure.
        result = std::string("ERROR ") + e.what();
      }
      // This is reset after a caught exception too, so CurrentRequest never sees the dead stack
      // object.
      RunningRequest = nullptr;
    } else {
      result = "ERROR command not implemented";
    }
    sendResponse(server, client, request.requestId, request.command, result);
  }
  // The measured time covers parsing, the handler and sending the response.
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  WriteLog("HandleMessage took: " + std::to_string(took.count()) + "ms");
  return 0;
}

const PendingRequest *CurrentRequest() { return RunningRequest; }

void SendLateResponse(const PendingRequest &request, const std::string &result) {
  if (request.server == nullptr) return;
  sendResponse(*request.server, request.client, request.requestId, request.command, result);
}

int WsEventHandler(WsServer &server, WsClientId client, int event, const WsFrame *frame) {
  switch (event) {
    case WsEventConnect: {
      WriteLog("WS client connect: " + clientText(client));
      UiChannelHooks hooks = currentHooks();
      if (hooks.postEvent) hooks.postEvent(Event_WsConnect, client, 0, 0);
      break;
    }
    case WsEventDisconnect: {
      WriteLog("WS client disconnect: " + clientText(client));
      UiChannelHooks hooks = currentHooks();
      // The flag travels as the event's data and is then reset, so it describes only this
      // disconnect.
      if (hooks.postEvent) hooks.postEvent(Event_WsDisconnect, client, 0, ClosedBeforeEstablished);
      ClosedBeforeEstablished = 0;
      break;
    }
    case WsEventFrame: {
      if (frame == nullptr) break;
      // Opcode 1 is a text frame. The calling thread is registered with the stack before each
      // request is handled.
      if (frame->opcode == 1) {
        UiChannelHooks hooks = currentHooks();
        if (hooks.registerStackThread) hooks.registerStackThread();
        HandleMessage(server, client,
                      std::string(reinterpret_cast<const char *>(frame->payload), frame->payloadSize));
        break;
      }
      WriteLog("WS received Event Frame with Opcode <> Text: " + std::to_string(frame->opcode));
      std::string reason;
      // In a close frame the first two payload bytes are the status code and the rest is the
      // reason. A payload of two bytes or fewer leaves the reason empty, which sets the flag to 0.
      if (frame->payloadSize > 2)
        reason.assign(reinterpret_cast<const char *>(frame->payload) + 2, frame->payloadSize - 2);
      WriteLog("WS payload: " + reason);
      ClosedBeforeEstablished =
          reason.find("is closed before the connection is established") != std::string::npos ? 1 : 0;
      break;
    }
    default:
      break;
  }
  return 0;
}

void SendEvent(WsServer *server, const std::vector<WsClientId> &clientList, const std::string &text) {
  std::string message = "EVT " + text;
  WriteLog(message);
  // Every listed client receives the same message, and the message is logged once per client.
  for (WsClientId client : clientList) {
    WriteLog("Send to client: " + clientText(client));
    WebSocket_Server::SendText(server, client, message);
  }
}
