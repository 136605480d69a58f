/*
 * Runs a private dbus-daemon and python3-dbusmock's logind template as child processes and drives
 * them through busctl. The constructor starts the daemon, waits until it writes a unix: address to
 * bus.address, exports that address as DBUS_SYSTEM_BUS_ADDRESS, then starts the mock and counts it
 * ready only once a ListInhibitors call on it succeeds. prepareForSleep, inhibitors and
 * countInhibitors all call busctl with that stored address, so they only work after the
 * constructor got it. The destructor stops the mock before the bus and removes the variable again.
 */
#include "logind_mock.h"

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>

#include "support/run_command.h"

namespace platformtest {

namespace {

constexpr const char *Python = "/usr/bin/python3";  // the system's, which has dbusmock

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition met during the final sleep still counts.
  return pred();
}

std::string firstLine(const std::filesystem::path &file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

bool logindMockAvailable() {
  return std::filesystem::exists("/usr/bin/dbus-daemon") && std::filesystem::exists("/usr/bin/busctl") &&
         testsupport::runCommand({Python, "-c", "import dbusmock"}).exitCode == 0;
}

LogindMock::LogindMock(const std::filesystem::path &workDir) {
  auto addressFile = workDir / "bus.address";
  m_bus = std::make_unique<sipstacktest::PeerProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                               "--nopidfile", "--print-address=1"},
      addressFile);
  // The daemon writes its address only once it is up, so the file is polled until its first line
  // starts with "unix:". On timeout the constructor returns with m_ready still false.
  if (!waitUntil([&] { return firstLine(addressFile).rfind("unix:", 0) == 0; })) return;
  m_address = firstLine(addressFile);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
  // The variable is set before the mock starts, so the mock sees it from the start.
  m_mock = std::make_unique<sipstacktest::PeerProcess>(
      std::vector<std::string>{Python, "-m", "dbusmock", "--template", "logind", "--system"}, workDir / "mock.log");
  // Counted as ready only when a real method call on the mock succeeds, not as soon as the process
  // has started.
  m_ready = waitUntil([&] {
    return testsupport::runCommand({"busctl", "--address=" + m_address, "call", "org.freedesktop.login1",
                                    "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListInhibitors"})
               .exitCode == 0;
  });
}

LogindMock::~LogindMock() {
  // The mock is stopped before the bus it is connected to.
  m_mock.reset();
  m_bus.reset();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

bool LogindMock::prepareForSleep(bool sleeping) {
  // EmitSignal takes interface, name, the argument signature and the arguments as variants. Here
  // that is PrepareForSleep with one boolean: signature "b", 1 argument, of type b.
  return testsupport::runCommand({"busctl", "--address=" + m_address, "call", "org.freedesktop.login1",
                                  "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "EmitSignal", "sssav",
                                  "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "1", "b",
                                  sleeping ? "true" : "false"})
             .exitCode == 0;
}

std::string LogindMock::inhibitors() {
  return testsupport::runCommand({"busctl", "--address=" + m_address, "call", "org.freedesktop.login1",
                                  "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListInhibitors"})
      .out;
}

int LogindMock::countInhibitors(const std::string &what, const std::string &mode) {
  // busctl prints: a(ssssuu) N "what" "who" "why" "mode" uid pid ...
  std::istringstream in(inhibitors());
  std::string word;
  std::vector<std::string> words;
  while (in >> std::quoted(word)) words.push_back(word);
  int count = 0;
  // Word 0 is the type and word 1 the count, and then each inhibitor takes six words. With two
  // inhibitors there are 14 words: i = 2 and i = 8 hit "what", and i + 3 hits "mode".
  for (size_t i = 2; i + 3 < words.size(); i += 6)
    if (words[i] == what && words[i + 3] == mode) ++count;
  return count;
}

bool LogindMock::waitInhibitors(const std::string &what, const std::string &mode, int count) {
  // Polls countInhibitors through waitUntil, so it waits up to 30 s before giving up.
  return waitUntil([&] { return countInhibitors(what, mode) == count; });
}

}  // namespace platformtest
