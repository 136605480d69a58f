// CPU cost of the portal pollers, before and after a change: runs two builds of
// portal_poll_client (e.g. main's tree and this one) against one fake portal, as separate
// processes in interleaved rounds, and reports the CPU per page read and the CPU share of the
// pollers running at their real pace.
//
//   portal_poll_cost_benchmark <client A> <client B> [polls per page] [rounds] [idle seconds]
//
// A and B are labelled by their paths; the ratio is B / A. For the client of another commit:
// `git worktree add /tmp/other <commit>`, copy poll_client.cpp and this folder's CMakeLists.txt
// there, configure that tree and build its target portal_poll_client.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "portal/fake_portal.h"
#include "support/https_test_server.h"
#include "support/temp_dir.h"

namespace {

struct Sample {
  double cpuMs = -1;
  double wallMs = 0;
  long reads = 0;
};

// Runs the client and reads its one result line; cpuMs -1 when it failed.
Sample runClient(const std::string &client, const std::vector<std::string> &args) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char *> argv{const_cast<char *>(client.c_str())};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(client.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Sample s;
  std::istringstream in(text);
  std::string key;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && (in >> key >> s.cpuMs >> key >> s.wallMs >> key >> s.reads))
    return s;
  return {};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <client A> <client B> [polls per page] [rounds] [idle seconds]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each round's line as it comes
  const std::string clients[2] = {argv[1], argv[2]};
  const long polls = argc > 3 ? std::atol(argv[3]) : 200;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  const long idleSeconds = argc > 5 ? std::atol(argv[5]) : 60;

  testsupport::TempDir dir;
  std::string error;
  auto ca = testsupport::TestCertificateAuthority::create(dir.path(), &error);
  if (!ca) {
    std::fprintf(stderr, "test CA: %s\n", error.c_str());
    return 1;
  }
  portaltest::FakePortal portal(*ca);
  portal.setUser("eva", "bench-pw");
  const std::string log = (dir.path() / "client.log").string();
  auto args = [&](const std::string &mode, long amount) {
    return std::vector<std::string>{portal.baseUrl(), ca->caFile().string(), log, "eva", "bench-pw", mode,
                                    std::to_string(amount)};
  };

  std::vector<double> perRead[2], idleShare[2];
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const int side = (round + k) % 2;  // alternate which side goes first
      const Sample s = runClient(clients[side], args("polls", polls));
      if (s.cpuMs < 0 || s.reads != 2 * polls) {
        std::fprintf(stderr, "client %s failed\n", clients[side].c_str());
        return 1;
      }
      perRead[side].push_back(s.cpuMs / static_cast<double>(s.reads));
      std::printf("round %d %s: %.3f ms CPU per read (%ld reads, %.0f ms CPU)\n", round + 1,
                  side == 0 ? "A" : "B", perRead[side].back(), s.reads, s.cpuMs);
    }
  }
  const int idleRounds = idleSeconds > 0 ? std::max(1, rounds / 2) : 0;
  for (int round = 0; round < idleRounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const int side = (round + k) % 2;
      const Sample s = runClient(clients[side], args("idle", idleSeconds));
      if (s.cpuMs < 0) {
        std::fprintf(stderr, "client %s failed\n", clients[side].c_str());
        return 1;
      }
      idleShare[side].push_back(100.0 * s.cpuMs / s.wallMs);
      std::printf("idle round %d %s: %.3f %% of a core over %.0f s\n", round + 1, side == 0 ? "A" : "B",
                  idleShare[side].back(), s.wallMs / 1000);
    }
  }
  std::printf("\nA = %s\nB = %s\n", clients[0].c_str(), clients[1].c_str());
  const double a = median(perRead[0]), b = median(perRead[1]);
  std::printf("CPU per page read (median of %d): A %.3f ms, B %.3f ms, B/A %.3f\n", rounds, a, b, a > 0 ? b / a : 0);
  if (idleRounds > 0) {
    const double ia = median(idleShare[0]), ib = median(idleShare[1]);
    std::printf("pollers at their 3 s pace (median of %d x %ld s): A %.3f %%, B %.3f %% of a core, B/A %.3f\n",
                idleRounds, idleSeconds, ia, ib, ia > 0 ? ib / ia : 0);
  }
  return 0;
}
