#include "sip_peers.h"

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/audio/wav_file.h"

namespace apptest {

namespace {

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

Kamailio::Kamailio(const std::filesystem::path &dir, const std::string &password, uint16_t calleePort) {
  m_port = sipstacktest::freePort();
  std::ifstream in(std::string(KALMI_SOURCE_DIR) + "/tests/core/app/kamailio_proxy.cfg.in");
  std::stringstream cfg;
  cfg << in.rdbuf();
  std::string text = std::regex_replace(cfg.str(), std::regex("@PORT@"), std::to_string(m_port));
  text = std::regex_replace(text, std::regex("@BARESIP@"), std::to_string(calleePort));
  text = std::regex_replace(text, std::regex("@PASSWORD@"), password);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "kamailio.cfg") << text;
  m_process = std::make_unique<sipstacktest::PeerProcess>(
      std::vector<std::string>{"kamailio", "-f", (dir / "kamailio.cfg").string(), "-DD", "-E", "-L",
                               "/usr/lib/x86_64-linux-gnu/kamailio/modules", "-Y", dir.string(), "-w", dir.string(),
                               "-m", "32", "-M", "8"},
      dir / "kamailio.log", dir);
  m_ok = sipstacktest::waitListening(m_port);
}

size_t Kamailio::registrations(const std::string &user) const { return count(output(), "REGISTERED " + user + " from "); }

int Kamailio::bindings(const std::string &user) const {
  const std::string out = output();
  const std::string marker = "BINDINGS " + user + " ";
  const size_t at = out.rfind(marker);
  if (at == std::string::npos) return -1;
  return std::atoi(out.c_str() + at + marker.size());
}

std::unique_ptr<sipstacktest::PeerProcess> StartBaresip(const std::filesystem::path &dir, const BaresipOptions &options) {
  std::filesystem::create_directories(dir);
  const int rtpBase = sipstacktest::freePort(41);
  std::ofstream(dir / "config") << "poll_method epoll\nsip_listen 127.0.0.1:" << options.sipPort << "\n"
                                << "module_path /usr/lib/baresip/modules\n"
                                << "module g711.so\nmodule aufile.so\nmodule pulse.so\nmodule account.so\n"
                                << "module menu.so\n"
                                << "audio_player pulse," << options.playerSink << "\n"
                                << "audio_source aufile," << options.sourceWav << "\n"
                                << "audio_alert aufile," << options.sourceWav << "\n"
                                << "rtp_ports " << rtpBase << "-" << rtpBase + 40 << "\n";
  std::ofstream(dir / "accounts") << "<sip:" << options.user << "@127.0.0.1;transport=tcp>;regint=0"
                                  << (options.autoAnswer ? ";answermode=auto" : "") << "\n";
  std::vector<std::string> argv{"baresip", "-f", dir.string(), "-n", "127.0.0.1"};
  for (const auto &command : options.commands) {
    argv.push_back("-e");
    argv.push_back(command);
  }
  auto process = std::make_unique<sipstacktest::PeerProcess>(argv, dir / "baresip.log", dir);
  if (!sipstacktest::waitListening(options.sipPort)) return nullptr;
  return process;
}

bool WriteToneFile(const std::filesystem::path &file, double frequency, double amplitude) {
  platform::audio::MonoSound sound;
  sound.sampleRate = 8000;
  for (int i = 0; i < 8000 * 120; ++i)
    sound.samples.push_back(static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * frequency * i / 8000.0))));
  return platform::audio::writeWavFile(file.string(), sound) == 0;
}

}  // namespace apptest
