// The SIP peers of the softphone's end-to-end tests: kamailio as registrar and proxy, and baresip
// as the far end of a call, each in a folder of the test's own on free loopback ports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sipstack/peer_process.h"

namespace apptest {

// kamailio that registers users with one password (digest), hands INVITEs for 200 to a baresip
// callee and INVITEs for alice to the contact alice registered. Its output holds
// "REGISTERED <user> from <address> contact <contact>" for every accepted REGISTER (removals
// included, their contact ending ";expires=0") and then "BINDINGS <user> <count>", the user's
// registrations left. It takes removals 300 ms late on one of two workers, so a REGISTER sent
// before a removal was answered overtakes it.
class Kamailio {
 public:
  Kamailio(const std::filesystem::path &dir, const std::string &password, uint16_t calleePort);
  bool ok() const { return m_ok; }
  uint16_t port() const { return m_port; }
  std::string output() const { return m_process ? m_process->output() : std::string(); }
  // The number of "REGISTERED <user> ..." lines so far.
  size_t registrations(const std::string &user) const;
  // The count of the last "BINDINGS <user>" line; -1 when there is none.
  int bindings(const std::string &user) const;

 private:
  uint16_t m_port = 0;
  std::unique_ptr<sipstacktest::PeerProcess> m_process;
  bool m_ok = false;
};

// A baresip user agent in `dir`: `user` at 127.0.0.1 on `sipPort` (no registration), sending the
// sound of `sourceWav` and playing what it hears on the PulseAudio sink `playerSink`. With
// `autoAnswer` it answers calls at once; `commands` run at its start (such as "/dial <uri>").
struct BaresipOptions {
  std::string user;
  uint16_t sipPort = 0;
  std::string sourceWav;
  std::string playerSink;
  bool autoAnswer = false;
  std::vector<std::string> commands;
};
std::unique_ptr<sipstacktest::PeerProcess> StartBaresip(const std::filesystem::path &dir, const BaresipOptions &options);

// A WAV file of a steady tone (8 kHz, as baresip's file source wants it; 2 minutes: baresip ends
// the call when its file ends).
bool WriteToneFile(const std::filesystem::path &file, double frequency, double amplitude);

}  // namespace apptest
