// Start and end of the SIP stack instance, its log lines, and the stack's texts and strings.
#include "telephony/sip_stack_lifecycle.h"

#include <unistd.h>

#include <array>
#include <cctype>

#include "core/log.h"
#include "core/text_encoding.h"
#include "platform/session/route_watch.h"
#include "sipstack/codec_registry.h"
#include "sipstack/sip_stack.h"
#include "telephony/account_registration.h"
#include "telephony/buddies.h"
#include "telephony/call_events.h"
#include "telephony/stack_generation.h"

std::atomic<int> TcpTransportId{-1};
std::atomic<int> UdpTransportId{-1};

namespace {

constexpr int kLogLevel = 7;

std::string g_transportAddress;  // main thread only
constexpr size_t kCodecsExamined = 10;

std::string HostName() {
  std::array<char, 256> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return PjStrToString(std::string_view(buffer.data()));
}

// Logs the failing status and undoes the partial start.
int FailStart(sipstack::Status status) {
  WriteLog(PjErrorText(status));
  sipstack::destroy(sipstack::kDestroyNoRxMsg | sipstack::kDestroyNoTxMsg);
  return 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// Replaces the values of credential headers in logged SIP messages.
std::string HideCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, next - pos);
    size_t colon = line.find(':');
    bool secret = false;
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      secret = name.size() == 13 ? StartsWithNoCase(name, "authorization")
                                 : name.size() == 19 && StartsWithNoCase(name, "proxy-authorization");
    }
    if (secret) {
      out.append(line.substr(0, colon + 1));
      out.append(" <hidden>");
      if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") out.append("\r\n");
      else if (!line.empty() && line.back() == '\n') out.push_back('\n');
    } else {
      out.append(line);
    }
    pos = next;
  }
  return out;
}

std::string ValidUtf8(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  return Latin1ToUtf8(bytes);
}

void DisableVad() {
  auto &registry = sipstack::CodecRegistry::instance();
  auto codecs = registry.enumerate();
  if (codecs.size() > kCodecsExamined) codecs.resize(kCodecsExamined);
  for (const auto &codec : codecs) {
    sipstack::CodecParam param;
    sipstack::Status status = registry.getParam(codec.id, &param);
    if (status != sipstack::kSuccess) {
      WriteLog(PjErrorText(status));
      continue;
    }
    param.vad = false;
    status = registry.setParam(codec.id, param);
    if (status != sipstack::kSuccess) {
      WriteLog(PjErrorText(status));
      continue;
    }
    WriteLog("Disabled VAD for " + PjStrToString(codec.id));
  }
}

}  // namespace

void SetSipTransportAddress(const std::string &address) { g_transportAddress = address; }

std::string SipTransportAddressNow() {
  if (!g_transportAddress.empty()) return g_transportAddress;
  std::string source = platform::ReadDefaultRoute().sourceAddress;
  return source.empty() ? "127.0.0.1" : source;
}

bool SipStackOnStaleAddress() {
  if (!g_transportAddress.empty() || !IsSipStackRunning()) return false;
  sipstack::TransportInfo info;
  if (sipstack::getTransportInfo(UdpTransportId, &info) != sipstack::kSuccess) return false;
  return info.localHost != SipTransportAddressNow();
}

int InitSipStack() {
  sipstack::Status status = sipstack::create();
  if (status != sipstack::kSuccess) {
    // Another instance (ours, still running) is not ours to tear down.
    WriteLog(PjErrorText(status));
    return 0;
  }
  sipstack::StackConfig config;
  config.callbacks.onCallState = OnCallState;
  config.callbacks.onIncomingCall = OnIncomingCall;
  config.callbacks.onCallMediaState = OnCallMediaState;
  config.callbacks.onCallTransferStatus = OnCallTransferStatus;
  config.callbacks.onCallOfferRefused = OnCallOfferRefused;
  config.callbacks.onRegState = OnRegState;
  config.callbacks.onBuddyState = OnBuddyState;
  SetPjString(&config.userAgent, "Norvel-NG/" + HostName() + "/1.0.19");

  sipstack::LoggingConfig logging;
  logging.level = kLogLevel;
  logging.messageLogging = true;
  logging.onLog = [](int level, const std::string &line) {
    OnPjsuaLog(level, line.data(), static_cast<int>(line.size()));
  };

  status = sipstack::init(config, logging);
  if (status != sipstack::kSuccess) return FailStart(status);
  sipstack::TransportConfig transport;
  transport.bindAddress = SipTransportAddressNow();
  transport.port = 0;
  int tcp = -1;
  status = sipstack::createTransport(sipstack::TransportType::Tcp, transport, &tcp);
  if (status != sipstack::kSuccess) return FailStart(status);
  int udp = -1;
  status = sipstack::createTransport(sipstack::TransportType::Udp, transport, &udp);
  if (status != sipstack::kSuccess) return FailStart(status);
  status = sipstack::start();
  if (status != sipstack::kSuccess) return FailStart(status);
  TcpTransportId = tcp;
  UdpTransportId = udp;
  BeginStackGeneration();

  DisableVad();
  status = sipstack::setNullSoundDevice();
  if (status == sipstack::kSuccess) {
    WriteLog("pjsua_set_null_snd_dev = #PJ_SUCCESS");
  } else {
    WriteLog("pjsua_set_null_snd_dev : " + PjErrorText(status));
  }
  return 1;
}

void DestroySipStack() {
  EndStackGeneration();
  (void)sipstack::destroy();
}

bool IsSipStackRunning() { return StackGenerationRunning(); }

std::string PjErrorText(sipstack::Status status) {
  if (status == sipstack::kSuccess) return "Success";
  return sipstack::errorText(status);
}

void OnPjsuaLog(int level, const char *data, int length) {
  if (data == nullptr) return;
  std::string_view text(data, length > 0 ? static_cast<size_t>(length - 1) : 0);
  WriteLog("PJSUA Level: " + std::to_string(level) + " Data: " + ValidUtf8(HideCredentials(text)));
}

std::string PjStrToString(std::string_view bytes) {
  size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  return ValidUtf8(bytes);
}

int SetPjString(std::string *target, std::string_view text) {
  if (target != nullptr) target->assign(text.data(), text.size());
  return 0;
}
