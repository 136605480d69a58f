// Kalmi Dialcraft: start-up, the main loop and shutdown of the softphone.
#include <algorithm>
#include <atomic>
#include <clocale>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>

#include "core/custom_events.h"
#include "core/encrypted_settings.h"
#include "core/gui/bring_to_front.h"
#include "core/gui/host_window.h"
#include "core/gui/page_address.h"
#include "core/gui/web_window.h"
#include "core/ini_file.h"
#include "core/log.h"
#include "core/main_settings.h"
#include "core/runtime/main_loop.h"
#include "core/runtime/os_watchers.h"
#include "core/runtime/portal_hooks.h"
#include "core/runtime/stored_device_text.h"
#include "core/runtime/telephony_recovery.h"
#include "core/runtime/ui_server_port.h"
#include "core/settings_secrets.h"
#include "platform/app_paths.h"
#include "platform/audio/pulse_context.h"
#include "platform/deployment_settings.h"
#include "platform/session/instance_door.h"
#include "platform/session/single_instance.h"
#include "portal/portal_main_loop.h"
#include "sipstack/sip_stack.h"
#include "telephony/account_registration.h"
#include "telephony/audio_devices.h"
#include "telephony/buddies.h"
#include "telephony/call_audio.h"
#include "telephony/call_events.h"
#include "telephony/calls_map.h"
#include "telephony/sip_stack_lifecycle.h"
#include "telephony/stack_generation.h"
#include "telephony/tones.h"
#include "uichannel/request_dispatcher.h"
#include "uichannel/ui_protocol.h"

namespace {

constexpr int kExitFatal = 1;
constexpr int kExitAlreadyRunning = 3;
constexpr std::chrono::milliseconds kInstanceLockWait{10000};   // for an instance that is ending
constexpr std::chrono::milliseconds kInstanceStartWait{60000};  // for one whose door is not open yet
constexpr std::chrono::milliseconds kDoorAnswerWait{1000};
const char *const StoppedLine = "\r\n\r\nSTOPPED\r\n";

// Requests that reach the UI server before start-up has finished wait here; a start-up that
// fails lets them through with an error.
class StartupGate {
 public:
  void Open(bool running) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_running = running;
    m_changed.notify_all();
  }
  bool WaitRunning() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_open; });
    return m_running;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
  bool m_running = false;
};
// Never destroyed: UI server threads may wait on it while a library's exit() runs the exit
// handlers.
StartupGate &Startup = *new StartupGate;

// A random text, new for every run, that only our own web view carries in its User-Agent.
std::string MakeUiAgentMarker() {
  std::random_device random;
  static const char digits[] = "0123456789abcdef";
  std::string marker = "KalmiUi/";
  for (int i = 0; i < 32; ++i) marker += digits[random() % 16];
  return marker;
}

void FatalAlert(const char *message, const char *informative) {
  QMessageBox box(QMessageBox::Critical, "", message, QMessageBox::Ok);
  box.setInformativeText(informative);
  box.exec();
}

// Writes the run's last log line and ends the process at once. Static destructors and atexit
// handlers are skipped on purpose: a portal thread that did not end in its time is left running
// and must not find its records destroyed under it. Everything worth saving is saved by then.
[[noreturn]] void EndProgram(int status) {
  WriteLastLog(StoppedLine);
  std::fflush(nullptr);
  std::_Exit(status);
}

// Reads "WebUI" and "Audio" from the settings; defaults when the file does not open.
void ReadStartupSettings(std::string &micText, std::string &headphoneText) {
  const std::string &key = SettingsKey();
  bool open = OpenEncryptedSettings(key, IniFile(), 0) != 0;
  if (open) IniSelectGroup("WebUI");
  auto readInt = [open](const char *name) { return open ? IniReadInteger(name, -1) : -1; };
  WebUISettings.XPos = readInt("XPos");
  WebUISettings.YPos = readInt("YPos");
  WebUISettings.Width = readInt("Width");
  WebUISettings.Height = readInt("Height");
  WebUISettings.Language = open ? IniReadString("Language", "de") : "de";
  WebUISettings.UseDarkTheme = open ? IniReadString("UseDarkTheme", "0") : "0";
  WriteLog("WebUI XPos: " + std::to_string(WebUISettings.XPos) + " YPos: " + std::to_string(WebUISettings.YPos) +
           " Width: " + std::to_string(WebUISettings.Width) + " Height: " + std::to_string(WebUISettings.Height));
  if (open) IniSelectGroup("Audio");
  micText = open ? IniReadString("MicDevice", "") : "";
  headphoneText = open ? IniReadString("HeadphoneDevice", "") : "";
  if (open) CloseEncryptedSettings(key, 0);
}

void StorePort(int port) {
  const std::string &key = SettingsKey();
  if (OpenEncryptedSettings(key, IniFile(), 0) == 0) return;
  IniSelectGroup("Main");
  IniWriteString("WebSocketPort", std::to_string(port));
  CloseEncryptedSettings(key, 1);
}

// Set when the window geometry and the devices have been saved at the end (or are being saved):
// they are saved once.
std::atomic<bool> SavedAtEnd{false};

void SaveWindowAndDevices() {
  if (SavedAtEnd.exchange(true)) return;
  const std::string &key = SettingsKey();
  if (OpenEncryptedSettings(key, IniFile(), 0) == 0) return;
  IniSelectGroup("WebUI");
  IniWriteString("XPos", std::to_string(WebUISettings.XPos));
  IniWriteString("YPos", std::to_string(WebUISettings.YPos));
  IniWriteString("Width", std::to_string(WebUISettings.Width));
  IniWriteString("Height", std::to_string(WebUISettings.Height));
  IniSelectGroup("Audio");
  AudioDevice_Structure mic = MicDevice.Get();
  WriteLog("MicDevice: " + StoredAudioDeviceText(mic));
  IniWriteString("MicDevice", StoredDeviceSettingText(mic));
  AudioDevice_Structure headphone = HeadphoneDevice.Get();
  WriteLog("HeadphoneDevice: " + StoredAudioDeviceText(headphone));
  IniWriteString("HeadphoneDevice", StoredDeviceSettingText(headphone));
  CloseEncryptedSettings(key, 1);
}

std::thread::id MainThread;

// Runs when a library calls exit() (ours end with _Exit): the X connection broke, the web
// engine could not start. The exit handlers that would run next destroy objects under threads
// that still wait on them, and hang; instead this saves what Quit saves, as far as that needs
// no display (on the main thread only: another thread may be calling exit() while the main
// thread saves), writes the last log line and ends the process at once.
void EndAtLibraryExit(int status, void *) {
  if (std::this_thread::get_id() == MainThread) SaveWindowAndDevices();
  WriteLog("exit(" + std::to_string(status) + ") called: ending now");
  EndProgram(status);
}

// Exit handlers run in the reverse order of their registration, so this one is registered
// again once the libraries have registered theirs during start-up: it runs before all of them.
void EndAtExitFirst() { ::on_exit(EndAtLibraryExit, nullptr); }

// The web engine refuses to start as root while its sandbox is on (it ends the process). As
// root the sandbox is turned off unless the user set QTWEBENGINE_DISABLE_SANDBOX. True when
// turned off here. Before the application object is made.
bool TurnOffSandboxForRoot() {
  if (::geteuid() != 0 || std::getenv("QTWEBENGINE_DISABLE_SANDBOX")) return false;
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  return true;
}

enum class InstanceStart { First, Raised, HeldByAnother, Failed };

// Takes the instance lock. While another instance runs, it is asked through its door to bring
// its window to the front, and this start ends. One that answers that it is ending is waited for
// up to kInstanceLockWait from that answer; one that does not answer yet is still starting (a
// running one keeps its door open until it is gone) and is asked again until kInstanceStartWait.
InstanceStart TakeInstance(platform::SingleInstanceLock &lock, const std::filesystem::path &lockFile,
                           const std::filesystem::path &doorFile, std::string *error) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + kInstanceStartWait;
  bool ending = false;
  for (;;) {
    const auto result = lock.Acquire(lockFile, error);
    if (result == platform::SingleInstanceLock::Result::Acquired) return InstanceStart::First;
    if (result == platform::SingleInstanceLock::Result::Failed) return InstanceStart::Failed;
    const auto answer = platform::InstanceDoor::Ask(doorFile, kDoorAnswerWait);
    if (answer == platform::InstanceDoor::Answer::Raised) return InstanceStart::Raised;
    if (answer == platform::InstanceDoor::Answer::Ending && !ending) {
      ending = true;
      deadline = std::min(deadline, Clock::now() + kInstanceLockWait);
    }
    if (Clock::now() >= deadline) return InstanceStart::HeldByAnother;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string BinaryText(int value) {
  if (value == 0) return "0";
  std::string bits;
  for (unsigned v = static_cast<unsigned>(value); v; v >>= 1) bits.insert(bits.begin(), (v & 1) ? '1' : '0');
  return bits;
}

void CreateTones(const std::string &ringtone, const std::string &dialtone) {
  WriteLog("Using Ringtone: " + ringtone);
  CreateTone(RingTone, ringtone);
  WriteLog("Using Dialtone: " + dialtone);
  CreateTone(DialTone, dialtone);
}

// The portal session renewal's timings. "PortalRenewalPeriodMs" in the deployment file replaces
// the hourly period of timer 4 (test installations shorten it); a value that is not a whole
// number of milliseconds from 1000 to 86400000 is refused and the hour kept.
PortalSessionRenewal::Settings ReadPortalRenewalSettings() {
  PortalSessionRenewal::Settings settings;
  const std::string text = platform::deploymentSettings().value("PortalRenewalPeriodMs");
  if (text.empty()) return settings;
  const bool digits = text.size() <= 8 && text.find_first_not_of("0123456789") == std::string::npos;
  const long period = digits ? std::stol(text) : 0;
  if (period < 1000 || period > 86400000) {
    WriteLog("PortalRenewalPeriodMs refused; the renewal runs hourly");
    return settings;
  }
  settings.logoutPeriod = std::chrono::milliseconds(period);
  WriteLog("Portal renewal period: " + std::to_string(period) + "ms");
  return settings;
}

}  // namespace

int main(int argc, char **argv) {
  MainThread = std::this_thread::get_id();
  const std::string program = platform::programName();

  // One instance per user: a second one would delete the first one's log, race on the settings
  // file and register the account twice. A running one brings its window to the front instead;
  // one that is still ending holds the lock for a few seconds more: wait for it. Before the
  // toolkit starts, so that a second start ends at once.
  platform::SingleInstanceLock instance;
  platform::InstanceDoor door;
  const bool folder = InitSettingsPaths();
  const std::filesystem::path doorFile = std::filesystem::path(AppDataDir()) / (program + ".sock");
  {
    std::string error;
    auto result = folder ? TakeInstance(instance, std::filesystem::path(AppDataDir()) / (program + ".lock"), doorFile,
                                        &error)
                         : InstanceStart::Failed;
    if (result == InstanceStart::Raised) {
      std::fprintf(stderr, "Kalmi Dialcraft is already running for this user; its window is brought to the front.\n");
      return 0;
    }
    if (result == InstanceStart::HeldByAnother) {
      std::fprintf(stderr, "Kalmi Dialcraft is already running for this user.\n");
      QApplication alertApp(argc, argv);
      FatalAlert("Kalmi Dialcraft is already running", "Another Kalmi Dialcraft is running for this user.");
      return kExitAlreadyRunning;
    }
    if (result == InstanceStart::Failed)
      std::fprintf(stderr, "Kalmi Dialcraft: no instance lock (%s); going on.\n", error.c_str());
  }

  // 1. Platform: a GUI application; numbers with the C locale whatever the user's language.
  const bool sandboxOff = TurnOffSandboxForRoot();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName(QString::fromStdString(program));
  // The desktop's volume control shows the call audio under this name and icon.
  platform::audio::setSoundClientIdentity("Kalmi Dialcraft", program);

  // 2. Every record that the UI server's threads use exists before the server opens: the event
  // sink, the request hooks (waiting for start-up to finish), the client list.
  TelephonyRecovery *recoveryPtr = nullptr;
  MainLoop *loopPtr = nullptr;
  WebWindow *window = nullptr;
  OsWatchers watchers(program);
  std::atomic<int> quitRequested{0};
  std::atomic<bool> ending{false};  // from the first close request on: the door says so
  std::mutex doorMutex;             // guards the door's use of `window` against shutdown's
  HostWindow host({[&](int code, int64_t object, int64_t type, int64_t data) {
                     if (code == UI_Event_Close) ending = true;
                     if (loopPtr) loopPtr->CustomEvent(code, object, type, data);
                   },
                   [&](int timerId) {
                     if (loopPtr) loopPtr->Timer(timerId);
                   },
                   [&] {
                     if (loopPtr && loopPtr->QuitRequested()) {
                       ending = true;
                       quitRequested = 1;
                       watchers.QuitRequested();
                       QCoreApplication::exit(0);
                     }
                   }});
  host.InstallEventSink();
  UiChannelHooks hooks;
  InstallRequestHandler(hooks);
  auto dispatch = hooks.handleRequest;
  hooks.handleRequest = [dispatch](const std::string &command, std::vector<std::string> &arguments) -> std::string {
    if (!Startup.WaitRunning()) return "ERROR not running";
    return dispatch(command, arguments);
  };
  hooks.postEvent = [](int code, WsClientId client, std::int64_t type, std::int64_t data) {
    PostCustomEvent(code, static_cast<int64_t>(client), type, data);
  };
  hooks.registerStackThread = [] {
    if (!sipstack::isThreadRegistered()) sipstack::registerThread("ui-events");
  };
  SetUiChannelHooks(hooks);
  SetOpenUrlOperation([](const std::string &url) { return OpenUrl(url); });

  // 3. The log of this run, in a folder of this user's alone; the previous run's is gone from here
  // on. Without such a folder the run goes on without a log.
  {
    std::string why;
    const std::string logFile = DefaultLogFilePath(program, &why);
    if (logFile.empty()) std::fprintf(stderr, "Kalmi Dialcraft: no log this run: %s.\n", why.c_str());
    SetLogFile(logFile);
  }
  EndAtExitFirst();
  if (sandboxOff) WriteLog("Running as root: the web engine's sandbox is turned off");

  // 4. Paths.
  const std::string appDir = platform::resourceDir().string() + "/";
  WriteLog("AppDir: " + appDir);
  WriteLog("IniFile: " + IniFile());

  // The portal integration: its share of the main loop, its operation slots (before the settings
  // are loaded) and its command worker (before the UI server opens). The application menu is
  // retitled from the worker; RetitleAppMenu carries that to the GUI thread.
  SetPortalHooks({PortalStart, PortalClientConnected, PortalLoginState, PortalPollerEventText, PortalStopPollers,
                  PortalStartPollers, PortalRenewNow, PortalTimer, PortalLogoutComplete, PortalStopThreads,
                  PortalLogoutAtShutdown});
  SetPortalRenewalSettings(ReadPortalRenewalSettings());
  PortalCommandHooks portalCommandHooks;
  portalCommandHooks.retitleAppMenu = [](const std::string &name) { (void)CallRetitleAppMenu(name); };
  InstallPortalCommands(portalCommandHooks);

  // 5.-9. Settings.
  LoadMainSettings(MainSettings);
  std::string micText, headphoneText;
  ReadStartupSettings(micText, headphoneText);

  // 10. Sounds.
  const std::string ringtoneFile = appDir + kRingtoneFileName;
  const std::string dialtoneFile = appDir + kDialtoneFileName;
  const std::string busytoneFile = appDir + kBusytoneFileName;

  // 11.-13. The chosen devices; a text that does not read gives the default device.
  AudioDevice_Structure mic = ParseStoredDeviceText(micText, -1);
  AudioDevice_Structure headphone = ParseStoredDeviceText(headphoneText, -2);
  WriteLog("MicDeviceJson: " + StoredAudioDeviceText(mic));
  WriteLog("HeadphoneDeviceJson: " + StoredAudioDeviceText(headphone));
  MicDevice.Set(mic);
  HeadphoneDevice.Set(headphone);
  WriteLog("MicDevice id: " + std::to_string(mic.id));
  WriteLog("HeadphoneDevice id: " + std::to_string(headphone.id));

  // 14. The SIP stack.
  SetSipTransportAddress(platform::deploymentSettings().value("SipTransportAddress"));
  if (!InitSipStack()) {
    Startup.Open(false);
    FatalAlert("Could not start SIP", "An error occurred while trying to start the local SIP stack.");
    EndProgram(kExitFatal);
  }
  // 15.-16.
  NetworkUp = 1;
  int deviceFoundMask = SaveAudioDevices();
  WriteLog("DeviceFoundMask: " + BinaryText(deviceFoundMask));
  ApplyDeviceFoundMask(deviceFoundMask);
  // 17. Tone players.
  CreateTones(ringtoneFile, dialtoneFile);

  // 18. The UI server on a free loopback port.
  const std::string marker = MakeUiAgentMarker();
  UiServerOpened opened = OpenUiServerOnFreePort(RandomUiPortStart(), [&](int port, const std::string &address) {
    return WebSocket_Server::Open(port, WsEventHandler, 10000000, 1, address, marker);
  });
  std::shared_ptr<WsServer> uiServer = opened.server;
  if (!uiServer) {
    Startup.Open(false);
    FatalAlert("Could not start WebSocket Server", "An error occurred while trying to start the local WebSocket server.");
    DestroySipStack();
    EndProgram(kExitFatal);
  }
  const int uiServerPort = opened.port;
  WriteLog("WebSocket server listening on port " + std::to_string(uiServerPort));
  // 19.
  StorePort(uiServerPort);

  // The main loop's records.
  TelephonyRecoveryOperations recoveryOps;
  recoveryOps.log = [](const std::string &line) { WriteLog(line); };
  recoveryOps.hasCalls = [] { return CallsMap.Size() > 0; };
  recoveryOps.releaseSoundDevice = [] { (void)sipstack::setNullSoundDevice(); };
  recoveryOps.stopTones = [] {
    StopTone(RingTone);
    StopTone(DialTone);
  };
  recoveryOps.destroyStackQuietly = [] {
    EndStackGeneration();
    (void)sipstack::destroy(sipstack::kDestroyNoTxMsg);
    ForgetCallAudioState();
  };
  recoveryOps.clearCalls = [] { CallsMap.Clear(); };
  recoveryOps.initStack = [] { return InitSipStack() != 0; };
  recoveryOps.createTones = [&] { CreateTones(ringtoneFile, dialtoneFile); };
  recoveryOps.setNetworkUp = [](bool up) { NetworkUp = up ? 1 : 0; };
  recoveryOps.stopPollers = [] {
    if (GetPortalHooks().stopPollers) GetPortalHooks().stopPollers();
  };
  recoveryOps.startPollers = [] {
    if (GetPortalHooks().startPollers) GetPortalHooks().startPollers();
  };
  recoveryOps.wakeOrRouteBack = [] {
    if (GetPortalHooks().renewNow) GetPortalHooks().renewNow();
  };
  recoveryOps.scheduleRetry = [&host](int delayMs) { host.StartTimer(kTimerStackRetry, delayMs); };
  recoveryOps.cancelRetry = [&host] { host.StopTimer(kTimerStackRetry); };
  recoveryOps.sleepReady = [&watchers] { watchers.SleepHandled(); };
  recoveryOps.stackAddressStale = [] { return SipStackOnStaleAddress(); };
  std::vector<WsClientId> noClients;
  MainLoop *loopForSend = nullptr;
  auto sendEvent = [&](const std::string &text) {
    SendEvent(uiServer.get(), loopForSend ? loopForSend->Clients() : noClients, text);
  };
  recoveryOps.sendEvent = sendEvent;
  TelephonyRecovery recovery(recoveryOps);
  recovery.StackStartedAtStartup();
  recoveryPtr = &recovery;

  MainLoopWindowOperations windowOps;
  windowOps.hideWebWindow = [&] {
    if (window) window->hide();
  };
  windowOps.closeWindows = [&] {
    if (window) window->CloseForGood();
  };
  // Without a title of its own the window shows the product's, never the program's file name.
  windowOps.setWebWindowTitle = [&](const std::string &title) {
    if (window) window->setWindowTitle(QString::fromStdString(title.empty() ? MainSettings.Title() : title));
  };
  windowOps.webWindowInnerSize = [&]() -> std::pair<int, int> {
    return window ? std::make_pair(window->width(), window->height()) : std::make_pair(0, 0);
  };
  windowOps.webWindowGeometry = [&](int64_t &x, int64_t &y, int64_t &width, int64_t &height) {
    if (!window) return;
    WebWindowGeometry g = window->CurrentGeometry();
    x = g.x, y = g.y, width = g.width, height = g.height;
  };
  windowOps.setPortalViewUrl = [&](const std::string &url) {
    if (window) window->SetPortalViewUrl(QString::fromStdString(url));
  };
  windowOps.showPortalView = [&](int x, int y, int width, int height) {
    if (window) window->ShowPortalView(x, y, width, height);
  };
  windowOps.hidePortalView = [&] {
    if (window) window->HidePortalView();
  };
  windowOps.clearPortalViewCookies = [&] {
    if (window) window->ClearPortalViewCookies();
  };
  windowOps.showAbout = [&] { ShowAbout(window); };
  windowOps.startTimer = [&host](int id, int periodMs) { host.StartTimer(id, periodMs); };
  windowOps.stopTimer = [&host](int id) { host.StopTimer(id); };
  MainLoop loop(windowOps, sendEvent, recovery);
  loopForSend = &loop;
  MainLoop::TelephonyHandlers telephony;
  telephony.regState = [&](int accountId) { HandleRegState(uiServer.get(), loop.Clients(), accountId); };
  telephony.callState = [&](int callId, int64_t playDialTone, int64_t seenState) {
    HandleCallState(uiServer.get(), loop.Clients(), callId, playDialTone, seenState);
  };
  telephony.mediaState = [](int callId) { ConnectCallAudio(callId); };
  telephony.incomingCall = [&](int accountId, int callId) {
    (void)CallsMap.ApplySoundDevices();
    HandleIncomingCall(uiServer.get(), loop.Clients(), accountId, callId);
  };
  telephony.buddyState = [&](int buddyId) { HandleBuddyState(uiServer.get(), loop.Clients(), buddyId); };
  telephony.devicesChanged = [] { ApplyDeviceFoundMask(SaveAudioDevices()); };
  loop.SetTelephonyHandlers(telephony);
  loopPtr = &loop;
  (void)recoveryPtr;

  // 20. The application menu lives in the main window on this platform; it is retitled below.
  // 21.-24. Watchers of the system and the busy sound.
  watchers.CreateSleepWakeObserver();
  watchers.StartActivityThread(quitRequested);
  BusySound.Set(CreateSound(busytoneFile));
  AddAudioListeners();
  host.CatchTerminationSignals();

  // 25.-26. The main window with the page.
  WriteLog("WebUI Info: " + std::to_string(WebUISettings.Width) + " x " + std::to_string(WebUISettings.Height));
  WebUISettings.NetworkMode = WebSocket_Server::NetworkMode(*uiServer);
  // The place is kept current as the window moves: an exit forced by a library saves it
  // without asking the window (whose display may be gone).
  window = new WebWindow({[&] { loop.CloseRequest(); }, [&](int menuId) { loop.Menu(menuId); },
                          [](const WebWindowGeometry &now) {
                            WebUISettings.XPos = now.x, WebUISettings.YPos = now.y;
                            WebUISettings.Width = now.width, WebUISettings.Height = now.height;
                          }},
                         marker);
  window->setWindowTitle(QString::fromStdString(MainSettings.Title()));
  RetitleAppMenu("Login");
  SetRetitleAppMenuOperation(RetitleAppMenu);
  WebWindowGeometry geometry{WebUISettings.XPos, WebUISettings.YPos, WebUISettings.Width, WebUISettings.Height};
  window->PlaceWindow(geometry);
  WebUISettings.XPos = geometry.x, WebUISettings.YPos = geometry.y;
  WebUISettings.Width = geometry.width, WebUISettings.Height = geometry.height;
  QUrl page = UiPageAddress(QString::fromStdString(appDir + "index.html"), WebUISettings.NetworkMode, uiServerPort);
  WriteLog("WebUI: " + page.toString(QUrl::FullyEncoded).toStdString());
  window->LoadPages(page, QString::fromStdString(MainSettings.Credentials().pbx));
  window->show();

  // 27.-31. Portal lock, pollers and the hourly renewal; the route watch.
  if (GetPortalHooks().start)
    GetPortalHooks().start([&host](int id, int periodMs) { host.StartTimer(id, periodMs); },
                           [&host](int id) { host.StopTimer(id); });
  watchers.StartRouteWatch();

  // A second start asks through the door to bring this window to the front.
  {
    std::string error;
    const bool opened = door.Open(doorFile, [&] {
      std::lock_guard lock(doorMutex);
      if (ending.load()) return false;
      QMetaObject::invokeMethod(window, [window] { BringToFront(window); }, Qt::QueuedConnection);
      return true;
    }, &error);
    if (!opened) WriteLog("No instance door: " + error);
  }

  // 32. The main loop.
  EndAtExitFirst();
  Startup.Open(true);
  WriteLog("Main loop");
  if (!loop.QuitRequested()) app.exec();
  quitRequested = 1;
  {
    // The door stays open until the end, answering that this instance is ending: a second
    // start waits for the lock then, and takes a closed door for an instance still starting.
    std::lock_guard lock(doorMutex);
    ending = true;
  }
  watchers.QuitRequested();
  host.RemoveEventSink();  // events posted from here on are never handled

  // Shutdown.
  if (GetPortalHooks().stopThreads) GetPortalHooks().stopThreads();
  watchers.StopRouteWatch(std::chrono::milliseconds(1000));
  SaveWindowAndDevices();
  RemoveAudioListeners();
  watchers.RemoveSleepWakeObserver();
  watchers.AwaitActivityThread(std::chrono::milliseconds(2000));
  WriteLog("vor WebSocket_Server::Free");
  WebSocket_Server::Free(uiServer);
  WriteLog("nach WebSocket_Server::Free");
  if (GetPortalHooks().logoutAtShutdown) GetPortalHooks().logoutAtShutdown();
  if (IsSipStackRunning()) DestroySipStack();
  SetRetitleAppMenuOperation({});
  delete window;  // the web views and their profiles go before the application object
  window = nullptr;
  door.Close();
  EndProgram(0);
}
