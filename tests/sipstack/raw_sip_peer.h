// A SIP peer on plain sockets, for tests that send what no real user agent would send.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sipstacktest {

// One SIP message as text, with the few parts tests look at.
struct SipText {
  std::string text;
  bool isRequest() const;
  int statusCode() const;              // 0 for requests
  std::string method() const;          // request method, or the CSeq method of a response
  std::string header(const std::string &name) const;  // first value, "" when absent
  std::vector<std::string> headers(const std::string &name) const;  // every line's value, in order
  std::string body() const;
};

// Fills a message template: lines end in "\n" (sent as CRLF); {host} {port} {transport}
// {stack} {branch} {callid} {tag} are replaced, and {len} with the length of the body (what
// follows the first empty line).
std::string fillTemplate(std::string message, const std::string &host, uint16_t port,
                         const std::string &transport, const std::string &stack,
                         const std::string &callId);

class RawSipSocket {
 public:
  enum class Kind { Udp, Tcp };
  // UDP: bound to port 5060 of a random 127.x.y.z address (where responses to a request without
  // usable Via would go); TCP: connected to the stack. nullptr on failure.
  static std::unique_ptr<RawSipSocket> open(Kind kind, uint16_t stackPort);
  // A TCP listener on 127.0.0.1 that the stack calls; accept() takes its next connection (in
  // place of the one before, which closes).
  static std::unique_ptr<RawSipSocket> listen();
  bool accept(std::chrono::milliseconds timeout);
  // Closes the connection (TCP) that accept() took; the listener stays.
  void closeConnection();
  // The same with a reset (RST) in place of the orderly close, as from a process that dies.
  void resetConnection();
  ~RawSipSocket();

  Kind kind() const { return m_kind; }
  std::string transport() const { return m_kind == Kind::Udp ? "UDP" : "TCP"; }
  std::string host() const { return m_host; }
  uint16_t port() const { return m_port; }
  std::string stackAddress() const;  // "127.0.0.1:port" of the stack

  bool send(const std::string &message);
  // The next whole message, or an empty text on time-out or a closed connection.
  SipText receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  RawSipSocket() = default;
  Kind m_kind = Kind::Udp;
  int m_fd = -1;
  int m_listenFd = -1;
  std::string m_host;
  uint16_t m_port = 0;
  uint16_t m_stackPort = 0;
  std::string m_buffer;  // TCP bytes not yet taken as a message
};

}  // namespace sipstacktest
