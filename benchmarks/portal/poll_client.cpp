// One side of the portal poll benchmark: logs in to a portal as the softphone does, then either
// reads the pollers' two pages N times each (one thread per page, as the pollers run) or runs
// the real pollers for S seconds, and prints the CPU time this process spent on it. It uses
// only functions that the code before and after the change both have, so the same source is
// built against either tree.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/main_settings.h"
#include "portal/portal_pages.h"
#include "portal/portal_pollers.h"
#include "portal/portal_session.h"

namespace {

double cpuMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

int usage() {
  std::fprintf(stderr,
               "usage: portal_poll_client <portal base> <CA file> <log file> <user> <password> "
               "polls <N> | idle <seconds>\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 8) return usage();
  const std::string base = argv[1], ca = argv[2], log = argv[3], user = argv[4], password = argv[5], mode = argv[6];
  const long amount = std::atol(argv[7]);
  if (amount <= 0 || (mode != "polls" && mode != "idle")) return usage();
  SetLogFile(log);
  portal::HttpsOptions options;
  options.extraCaBundle = ca;
  portal::SetPortalHttpsOptions(options);
  const Credentials_Structure credentials{base, user, password};
  MainSettings.SetCredentials(credentials);
  PortalSession session;
  if (CustomerPortalLogin(session, credentials, true) != 1) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }

  const double before = cpuMilliseconds();
  const auto started = std::chrono::steady_clock::now();
  long reads = 0;
  if (mode == "polls") {
    int colleaguesRead = 0, callsRead = 0;
    std::thread colleagues([&] {
      for (long i = 0; i < amount; ++i) {
        std::vector<Mein_Kalmi_Colleague_Structure> list;
        colleaguesRead += GetColleagues(credentials, list, GlobalSessionCopy().Cookie) > 0;
      }
    });
    std::thread calls([&] {
      for (long i = 0; i < amount; ++i) {
        std::vector<RecentCallRecord> list;
        callsRead += GetRecentCalls(std::string(), credentials, list, GlobalSessionCopy().Cookie, 0) > 0;
      }
    });
    colleagues.join();
    calls.join();
    reads = colleaguesRead + callsRead;
    if (reads != 2 * amount) {
      std::fprintf(stderr, "only %ld of %ld reads found their page\n", reads, 2 * amount);
      return 1;
    }
  } else {
    for (PollThreadParams *params : {&ColleaguesThreadParams, &RecentCallsThreadParams}) {
      params->clientConnected = 1;
      params->loggedIn = 1;
    }
    StartPoller(ColleaguesThreadParams, ThreadColleagues);
    StartPoller(RecentCallsThreadParams, ThreadRecentCalls);
    std::this_thread::sleep_for(std::chrono::seconds(amount));
    StopPoller(ColleaguesThreadParams);
    StopPoller(RecentCallsThreadParams);
  }
  const double cpu = cpuMilliseconds() - before;
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("cpu_ms %.3f wall_ms %.3f reads %ld\n", cpu, wall, reads);
  CustomerPortalLogout(credentials);
  return 0;
}
