// A stand-in for logind (python3-dbusmock's logind template) on a private bus that this process
// and its children take for the system bus.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "sipstack/peer_process.h"

namespace platformtest {

class LogindMock {
 public:
  // Starts a private dbus-daemon and the mock in `workDir` and points DBUS_SYSTEM_BUS_ADDRESS at
  // the bus. ready() tells whether both came up.
  explicit LogindMock(const std::filesystem::path &workDir);
  ~LogindMock();
  bool ready() const { return m_ready; }
  const std::string &address() const { return m_address; }

  // Emits PrepareForSleep(sleeping) from the mock. True when sent.
  bool prepareForSleep(bool sleeping);
  // The inhibitors logind holds now, as busctl prints them ("what" "who" "why" "mode" ...).
  std::string inhibitors();
  // Counts the inhibitors whose what and mode match.
  int countInhibitors(const std::string &what, const std::string &mode);
  // Waits (long limit) until countInhibitors(what, mode) equals `count`.
  bool waitInhibitors(const std::string &what, const std::string &mode, int count);

 private:
  std::unique_ptr<sipstacktest::PeerProcess> m_bus;
  std::unique_ptr<sipstacktest::PeerProcess> m_mock;
  std::string m_address;
  bool m_ready = false;
};

// True when dbus-daemon, busctl and the dbusmock module are installed.
bool logindMockAvailable();

}  // namespace platformtest
