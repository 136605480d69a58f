// The command table, the dispatch frame and the slots other parts of the program fill in.
#include "uichannel/request_dispatcher.h"

#include <spawn.h>
#include <sys/wait.h>

#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/log.h"
#include "uichannel/request_commands.h"

// The process environment, handed unchanged to the spawned opener.
extern char **environ;

namespace {

// A command name and the branch that serves it. The branch also gets the name, so one branch can
// serve several commands.
struct CommandEntry {
  std::string_view name;
  RequestBranch branch;
};

// The command table in the order of comparison; neighbouring names may share a branch.
const CommandEntry CommandTable[] = {
    {"REGISTER", RegisterBranch},
    {"UNREGISTER", UnregisterBranch},
    {"CALL", CallBranch},
    {"HANGUP", HangupBranch},
    {"ANSWER", AnswerBranch},
    {"REJECT", RejectBranch},
    {"ADDBUDDY", AddBuddyBranch},
    {"DELBUDDY", DeleteBuddyBranch},
    {"HOLD", HoldBranch},
    {"UNHOLD", HoldBranch},
    {"MUTE_ME_IN_CALL", MuteBranch},
    {"UNMUTE_ME_IN_CALL", MuteBranch},
    {"MUTE_ME_IN_ALL_CALLS", MuteAllBranch},
    {"UNMUTE_ME_IN_ALL_CALLS", MuteAllBranch},
    {"BLINDTRANS", BlindTransferBranch},
    {"ATTENDEDTRANS", AttendedTransferBranch},
    {"CODECINFO", CodecInfoBranch},
    {"CODECPRIO", CodecPriorityBranch},
    {"STARTRING", ToneBranch},
    {"STOPRING", ToneBranch},
    {"STARTDIAL", ToneBranch},
    {"STOPDIAL", ToneBranch},
    {"AUDIOINFO", AudioInfoBranch},
    {"AUDIODEV", AudioDeviceBranch},
    {"SET_SPEAKER_DEVICE", DeviceSettingBranch},
    {"SET_HEADPHONE_DEVICE", DeviceSettingBranch},
    {"SET_MIC_DEVICE", DeviceSettingBranch},
    {"SET_RINGING_DEVICE", DeviceSettingBranch},
    {"ADJLVL", AdjustLevelBranch},
    {"SET_HEADPHONE_VOLUME", VolumeSettingBranch},
    {"SET_SPEAKER_VOLUME", VolumeSettingBranch},
    {"SET_MIC_VOLUME", VolumeSettingBranch},
    {"SET_RINGING_VOLUME", VolumeSettingBranch},
    {"DTMF", DtmfBranch},
    {"CONF", ConferenceBranch},
    {"DECRYPTQR", PortalBranch},
    {"LOGIN", PortalBranch},
    {"LOGOUT", PortalBranch},
    {"USEREXT", PortalBranch},
    {"LOAD_DEVICE_BRANDING", PortalBranch},
    {"CONTACTS", PortalBranch},
    {"LOAD_COLLEAGUES", PortalBranch},
    {"LOAD_EXTERNAL_CONTACTS", PortalBranch},
    {"HISTORY", PortalBranch},
    {"LOAD_RECENT_CALLS", PortalBranch},
    {"GET_CONFIG", GetConfigBranch},
    {"SET_CONFIG", SetConfigBranch},
    {"SET_FUNCTIONKEYS", FunctionKeysBranch},
    {"LANGUAGE", WebUiSettingBranch},
    {"THEME", WebUiSettingBranch},
    {"EXTERNAL_BROWSER", ExternalBrowserBranch},
    {"OPEN_URL_IN_DEFAULT_BROWSER", OpenUrlBranch},
};

std::mutex SlotsMutex;  // guards PortalHandler, UrlOpener and Placement
// Empty until SetPortalRequestHandler installs one; PortalBranch then falls back to
// portalFallback.
PortalRequestHandler PortalHandler;
// Empty until SetOpenUrlOperation is called; CallOpenUrlOperation then uses the system opener.
OpenUrlOperation UrlOpener;
// Written by StoreExternalBrowser from EXTERNAL_BROWSER requests and read back by ExternalBrowser.
ExternalBrowser_Structure Placement;

// What each portal command answers while no portal handler is installed: the failure its
// operation gives when the operation slot is empty.
std::string portalFallback(const std::string &command) {
  static const std::pair<std::string_view, std::string_view> answers[] = {
      {"DECRYPTQR", "ERROR Could not decrypt QR code"},
      {"LOGIN", "ERROR Authentication failed"},
      {"LOGOUT", "ERROR logout failed"},
      {"USEREXT", "ERROR Loading extensions failed"},
      {"LOAD_DEVICE_BRANDING", "ERROR Loading device branding failed"},
      {"CONTACTS", "ERROR Loading contacts failed"},
      {"LOAD_COLLEAGUES", "ERROR Loading colleagues failed"},
      {"LOAD_EXTERNAL_CONTACTS", "ERROR Loading external contacts failed"},
      {"HISTORY", "OK []"},
      {"LOAD_RECENT_CALLS", "ERROR Loading Recent Calls, no calls were found"},
  };
  // Names not in this list answer "not implemented", but the command table sends only listed names
  // here.
  for (const auto &[name, answer] : answers)
    if (name == command) return std::string(answer);
  return "ERROR command not implemented";
}

}  // namespace

std::string HandleRequest(const std::string &command, std::vector<std::string> &arguments) {
  // Linear search in table order. The first entry whose name matches exactly, case included,
  // serves the request.
  for (const CommandEntry &entry : CommandTable) {
    if (entry.name != command) continue;
    try {
      // A branch's own answer, success or error, is returned as is; only an exception leads to the
      // internal-error answer below.
      return entry.branch(command, arguments);
    } catch (const std::exception &e) {
      WriteLog("HandleRequest " + command + " failed: " + e.what());
    } catch (...) {
      WriteLog("HandleRequest " + command + " failed");
    }
    // Reached only after an exception was logged, so the caller still gets a text answer.
    return "ERROR internal error";
  }
  return "ERROR command not implemented";
}

// After this the channel's handleRequest hook routes each request through the command table.
void InstallRequestHandler(UiChannelHooks &hooks) { hooks.handleRequest = HandleRequest; }

void SetPortalRequestHandler(PortalRequestHandler handler) {
  std::lock_guard<std::mutex> lock(SlotsMutex);
  PortalHandler = std::move(handler);
}

std::string PortalBranch(const std::string &command, RequestArguments &arguments) {
  PortalRequestHandler handler;
  {
    std::lock_guard<std::mutex> lock(SlotsMutex);
    // The handler is copied under the lock and called outside it, so a slow handler does not block
    // the other slots and may itself replace the handler.
    handler = PortalHandler;
  }
  return handler ? handler(command, arguments) : portalFallback(command);
}

void SetOpenUrlOperation(OpenUrlOperation operation) {
  std::lock_guard<std::mutex> lock(SlotsMutex);
  UrlOpener = std::move(operation);
}

int CallOpenUrlOperation(const std::string &url) {
  OpenUrlOperation opener;
  {
    std::lock_guard<std::mutex> lock(SlotsMutex);
    // Copied for the same reason as the portal handler: the opener runs without SlotsMutex held.
    opener = UrlOpener;
  }
  return opener ? opener(url) : OpenUrlWithSystemOpener(url);
}

int OpenUrlWithSystemOpener(const std::string &url) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  // The opener gets standard input, output and error only, none of our sockets or files.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Local copies, because argv needs writable char pointers, which string literals and the const
  // url cannot give.
  std::string program = "xdg-open";
  std::string argument = url;
  char *argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp looks the program up in PATH. The URL is a single argv entry, so no shell reads
  // it.
  const int started = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  // The file actions are needed only for the spawn itself, and they are released whether it worked
  // or not.
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) {
    WriteLog("OpenUrl: xdg-open could not be started");
    return -1;
  }
  // Reaped on the side so the request does not wait for the browser.
  std::thread([pid] {
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the child is reaped and does not stay a
    // zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  // 0 means the opener was started, not that the URL was opened.
  return 0;
}

void StoreExternalBrowser(const ExternalBrowser_Structure &placement) {
  std::lock_guard<std::mutex> lock(SlotsMutex);
  Placement = placement;
}

ExternalBrowser_Structure ExternalBrowser() {
  std::lock_guard<std::mutex> lock(SlotsMutex);
  // Returned by value, so the caller holds a copy that later stores do not change.
  return Placement;
}
