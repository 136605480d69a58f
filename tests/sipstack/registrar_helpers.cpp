// Helpers of the registration tests.
#include "registrar_helpers.h"

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace sipstacktest {

QuietStackEnd::~QuietStackEnd() {
  sipstack::destroy(sipstack::kDestroyNoRxMsg | sipstack::kDestroyNoTxMsg);
}

std::vector<int> outcomeCodes(const EventLog &log) {
  std::vector<int> codes;
  for (const auto &event : log.registrations()) codes.push_back(event.second.statusCode);
  return codes;
}

size_t sentRequests(const EventLog &log, const std::string &method) {
  size_t count = 0;
  for (const std::string &text : log.sentMessages()) count += text.rfind(method + " ", 0) == 0;
  return count;
}

std::vector<int> retryWaits(const EventLog &log) {
  static const std::regex kWait("Registration of account [0-9]+ tried again in ([0-9]+) s");
  std::vector<int> waits;
  for (const std::string &line : log.logLines()) {
    std::smatch match;
    if (std::regex_search(line, match, kWait)) waits.push_back(std::stoi(match[1].str()));
  }
  return waits;
}

std::string carolsInvite(const RawSipSocket &caller, uint16_t registrarPort,
                         const std::string &callId) {
  return fillTemplate(
      "INVITE sip:alice@127.0.0.1 SIP/2.0\n"
      "Via: SIP/2.0/UDP {host}:{port};branch={branch}\n"
      "Max-Forwards: 70\n"
      "From: <sip:carol@{host}>;tag={tag}\n"
      "To: <sip:alice@127.0.0.1>\n"
      "Call-ID: {callid}\n"
      "CSeq: 1 INVITE\n"
      "Contact: <sip:carol@{host}:{port}>\n"
      "Content-Type: application/sdp\n"
      "Content-Length: {len}\n"
      "\n"
      "v=0\n"
      "o=carol 1 1 IN IP4 127.0.0.1\n"
      "s=-\n"
      "c=IN IP4 127.0.0.1\n"
      "t=0 0\n"
      "m=audio 40000 RTP/AVP 0\n"
      "a=rtpmap:0 PCMU/8000\n",
      caller.host(), caller.port(), "UDP", "127.0.0.1:" + std::to_string(registrarPort), callId);
}

SipText receiveFirst(RawSipSocket &socket, std::chrono::milliseconds timeout,
                     const std::function<bool(const SipText &)> &wanted) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    SipText message = socket.receive(left);
    if (message.text.empty() || wanted(message)) return message;
  }
}

SipText finalResponse(RawSipSocket &socket, std::chrono::milliseconds timeout) {
  return receiveFirst(socket, timeout,
                      [](const SipText &message) { return message.statusCode() >= 200; });
}

int establishedConnectionsTo(uint16_t port) {
  // Lines of /proc/net/tcp: "sl local_address rem_address st ...", addresses as hexadecimal
  // "0100007F:13C4" (127.0.0.1:5060), state 01 established.
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    count += peer == remote && state == "01";
  }
  return count;
}

}  // namespace sipstacktest
