// A second user agent for the tests, in a process of its own (one stack per process): starts
// the stack on 127.0.0.1, prints "READY <tcp> <udp>", then reads commands from standard input and
// prints one reply line per command and one "EVT ..." line per callback.
//   call <uri>            -> "CALL <id>" | "ERR <status>"
//   answer <id> <code>, hangup <id>, hold <id>, unhold <id>, xfer <id> <uri> -> "OK" | "ERR <n>"
//   info <id>             -> "INFO <state> <mediaStatus> <role> <remoteInfo>" | "ERR <n>"
//   speaker <name> [mic]  -> plays the bridge on the playback device named <name>, recording from
//                            the capture device named <mic> (else the default): "OK" | "ERR <n>"
//   play <id> <wav>       -> a looping player heard by call <id>: "PLAYER <slot>" | "ERR <n>"
//   hear <id>             -> call <id> is heard on the sound device: "OK" | "ERR <n>"
//   talk <id>             -> the sound device's capture is sent into call <id>: "OK" | "ERR <n>"
//   dtmf <id> <digits>    -> "OK" | "ERR <n>"
//   codec <prefix>        -> offers only the codecs whose id starts with <prefix>: "OK" | "ERR <n>"
//   quit
// Options: --user <name> (account sip:<name>@127.0.0.1), --display <text>, --auto-answer,
// --routable (the account URI names the TCP port: sip:<name>@127.0.0.1:<port>;transport=tcp).
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "sipstack/codec_registry.h"
#include "sipstack/sip_stack.h"

using namespace sipstack;

namespace {

std::mutex g_outMutex;  // one line at a time on standard output

void say(const std::string &line) {
  std::lock_guard lock(g_outMutex);
  std::cout << line << std::endl;
}

std::string reply(Status status) { return status == kSuccess ? "OK" : "ERR " + std::to_string(status); }

// The playback device shown as `name`, and the capture device shown as `captureName` (empty:
// the server's default).
Status selectSpeaker(const std::string &name, const std::string &captureName) {
  if (Status status = refreshAudioDevices(); status != kSuccess) return status;
  std::vector<SoundDeviceInfo> devices;
  if (Status status = enumSoundDevices(&devices, 20); status != kSuccess) return status;
  int playback = -1;
  int capture = kDefaultCaptureDevice;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].name == name && devices[i].outputCount > 0) playback = static_cast<int>(i);
    if (!captureName.empty() && devices[i].name == captureName && devices[i].inputCount > 0)
      capture = static_cast<int>(i);
  }
  if (playback < 0 || (!captureName.empty() && capture == kDefaultCaptureDevice)) return kErrNotFound;
  return setSoundDevice(capture, playback);
}

}  // namespace

int main(int argc, char **argv) {
  std::string user = "bob";
  std::string display;
  bool autoAnswer = false;
  bool routable = false;  // the account URI names our TCP port, so that it can be called back
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--user" && i + 1 < argc) user = argv[++i];
    else if (arg == "--display" && i + 1 < argc) display = argv[++i];
    else if (arg == "--auto-answer") autoAnswer = true;
    else if (arg == "--routable") routable = true;
  }
  StackConfig config;
  config.userAgent = "sipstack-peer/1.0";
  config.callbacks.onCallState = [](int id, const CallEvent &event) {
    say("EVT STATE " + std::to_string(id) + " " + std::to_string(static_cast<int>(event.state)) +
        " " + std::to_string(static_cast<int>(event.source)) + " " +
        std::to_string(event.statusCode));
  };
  config.callbacks.onIncomingCall = [autoAnswer](int acc, int id) {
    say("EVT INCOMING " + std::to_string(acc) + " " + std::to_string(id));
    if (autoAnswer) {
      answerCall(id, 180);
      answerCall(id, 200);
    }
  };
  config.callbacks.onCallMediaState = [](int id) {
    CallInfo info;
    if (getCallInfo(id, &info) == kSuccess)
      say("EVT MEDIA " + std::to_string(id) + " " +
          std::to_string(static_cast<int>(info.mediaStatus)));
  };
  if (create() != kSuccess || init(config) != kSuccess) return 1;
  TransportConfig transport;
  transport.bindAddress = "127.0.0.1";
  int tcp = -1;
  int udp = -1;
  if (createTransport(TransportType::Tcp, transport, &tcp) != kSuccess ||
      createTransport(TransportType::Udp, transport, &udp) != kSuccess || start() != kSuccess)
    return 1;
  TransportInfo tcpInfo;
  TransportInfo udpInfo;
  getTransportInfo(tcp, &tcpInfo);
  getTransportInfo(udp, &udpInfo);
  AccountConfig account;
  const std::string host =
      routable ? "127.0.0.1:" + std::to_string(tcpInfo.localPort) + ";transport=tcp" : std::string("127.0.0.1");
  account.id = (display.empty() ? "" : "\"" + display + "\" ") + "<sip:" + user + "@" + host + ">";
  int accountId = -1;
  if (addAccount(account, true, &accountId) != kSuccess) return 1;
  say("READY " + std::to_string(tcpInfo.localPort) + " " + std::to_string(udpInfo.localPort));

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    int id = -1;
    if (command == "quit") break;
    if (command == "call") {
      std::string uri;
      in >> uri;
      int call = -1;
      const Status status = makeCall(accountId, uri, &call);
      say(status == kSuccess ? "CALL " + std::to_string(call) : reply(status));
    } else if (command == "answer") {
      int code = 200;
      in >> id >> code;
      say(reply(answerCall(id, code)));
    } else if (command == "hangup") {
      in >> id;
      say(reply(hangupCall(id)));
    } else if (command == "hold") {
      in >> id;
      say(reply(setHold(id)));
    } else if (command == "unhold") {
      in >> id;
      say(reply(reinvite(id, kCallUnhold)));
    } else if (command == "xfer") {
      std::string uri;
      in >> id >> uri;
      say(reply(transfer(id, uri)));
    } else if (command == "info") {
      in >> id;
      CallInfo info;
      const Status status = getCallInfo(id, &info);
      say(status == kSuccess ? "INFO " + std::to_string(static_cast<int>(info.state)) + " " +
                                   std::to_string(static_cast<int>(info.mediaStatus)) + " " +
                                   std::to_string(static_cast<int>(info.role)) + " " +
                                   info.remoteInfo
                             : reply(status));
    } else if (command == "speaker") {
      std::string name;
      std::string captureName;
      in >> name;
      std::getline(in >> std::ws, captureName);
      say(reply(selectSpeaker(name, captureName)));
    } else if (command == "play") {
      std::string path;
      in >> id >> path;
      int player = -1;
      int slot = -1;
      Status status = getCallConfPort(id, &slot);
      if (status == kSuccess) status = createWavPlayer(path, &player);
      if (status == kSuccess) status = confConnect(player, slot);
      say(status == kSuccess ? "PLAYER " + std::to_string(player) : reply(status));
    } else if (command == "hear") {
      in >> id;
      int slot = -1;
      Status status = getCallConfPort(id, &slot);
      if (status == kSuccess) status = confConnect(slot, 0);
      say(reply(status));
    } else if (command == "talk") {
      in >> id;
      int slot = -1;
      Status status = getCallConfPort(id, &slot);
      if (status == kSuccess) status = confConnect(0, slot);
      say(reply(status));
    } else if (command == "dtmf") {
      std::string digits;
      in >> id >> digits;
      say(reply(sendDtmf(id, digits)));
    } else if (command == "codec") {
      std::string prefix;
      in >> prefix;
      for (const CodecEntry &codec : CodecRegistry::instance().enumerate())
        CodecRegistry::instance().setPriority(codec.id, 0);
      say(reply(CodecRegistry::instance().setPriority(prefix, 200)));
    } else {
      say("ERR unknown");
    }
  }
  destroy();
  return 0;
}
