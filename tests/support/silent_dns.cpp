#include "support/silent_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "support/run_command.h"

namespace testsupport {

namespace {

// The mount commands run in the namespace before the program; "$1" and "$2" are the files.
const char *const kBindScript =
    "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/hosts && shift 2 && exec \"$@\"";

}  // namespace

SilentDns::SilentDns(const std::filesystem::path &dir) : m_resolvConf(dir / "resolv.conf"), m_hosts(dir / "hosts") {
  // A loopback address of this process's own, so that tests running side by side never share one.
  for (unsigned attempt = 0; attempt < 64 && m_socket < 0; ++attempt) {
    const unsigned value = static_cast<unsigned>(::getpid()) * 64 + attempt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl((127u << 24) | (53u << 16) | (value & 0xffffu));
    if ((value & 0xffu) == 0) continue;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
      m_socket = fd;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
      // One long try: a lookup hangs for a minute, far longer than any bound a test checks.
      std::ofstream(m_resolvConf) << "nameserver " << text << "\noptions timeout:60 attempts:1\n";
    } else {
      ::close(fd);
    }
  }
  if (m_socket < 0) {
    m_why = "no loopback UDP socket on port 53 (needs root)";
    return;
  }
  setHosts({});
  const auto probe = runCommand(wrap({"true"}));
  if (probe.exitCode != 0) {
    m_why = "no private mount namespace (unshare, mount): " + probe.out;
    return;
  }
  m_usable = true;
}

SilentDns::~SilentDns() {
  if (m_socket >= 0) ::close(m_socket);
}

bool SilentDns::setHosts(const std::vector<std::string> &names) const {
  std::ofstream out(m_hosts, std::ios::trunc);  // the same file: the bind mount keeps its inode
  out << "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto &name : names) out << "127.0.0.1 " << name << "\n";
  return static_cast<bool>(out.flush());
}

std::vector<std::string> SilentDns::wrap(const std::vector<std::string> &argv) const {
  std::vector<std::string> command = {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", kBindScript, "sh",
                                      m_resolvConf.string(), m_hosts.string()};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

}  // namespace testsupport
