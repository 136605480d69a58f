// Name lookups that hang, for tests of programs that must stay in control while the DNS server
// is silent: a nameserver that never answers (a UDP socket on a loopback address of its own that
// is never read) and the resolv.conf and hosts files that a private mount namespace binds over
// the system's for the program under test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class SilentDns {
 public:
  // Writes its files into `dir` (which must outlive this object). The hosts file names only
  // localhost until setHosts().
  explicit SilentDns(const std::filesystem::path &dir);
  ~SilentDns();
  SilentDns(const SilentDns &) = delete;
  SilentDns &operator=(const SilentDns &) = delete;

  // False when the nameserver's socket could not be made (port 53 needs root) or `unshare` and
  // `mount` cannot make a mount namespace here; `why()` says which.
  bool usable() const { return m_usable; }
  const std::string &why() const { return m_why; }

  // Rewrites the hosts file in place (the namespace sees the change at the next lookup): each
  // name resolves to 127.0.0.1 without asking the nameserver; every other name hangs.
  bool setHosts(const std::vector<std::string> &names) const;

  // The command that runs `argv` in a private mount namespace with these files in place of
  // /etc/resolv.conf and /etc/hosts; the program keeps the process id of the command.
  std::vector<std::string> wrap(const std::vector<std::string> &argv) const;

 private:
  std::filesystem::path m_resolvConf, m_hosts;
  int m_socket = -1;
  bool m_usable = false;
  std::string m_why;
};

}  // namespace testsupport
