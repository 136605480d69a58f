// Kalmi Provisioning: options, login window, login sequence, main window, shutdown.
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QScreen>

#include <chrono>
#include <optional>

#include "platform/deployment_settings.h"
#include "provisioning/card_files.h"
#include "provisioning/gui/tool_window.h"
#include "provisioning/portal_connection.h"
#include "provisioning/portal_operations.h"
#include "provisioning/provisioning_session.h"
#include "provisioning/tool_options.h"

namespace {

// The logout at the end gets this long: the tool is gone within 2 s of Quit even when the
// portal has stopped answering.
constexpr std::chrono::milliseconds kExitLogoutLimit{1000};

void showError(QWidget *parent, const char *text) {
  QMessageBox box(QMessageBox::NoIcon, "Error", text, QMessageBox::Ok, parent);
  box.exec();
}

// Time-outs of every portal request: deployment settings PortalConnectTimeoutMs and
// PortalRequestTimeoutMs, 10 s and 30 s when unset.
portal::HttpsOptions portalOptions(const platform::DeploymentSettings &settings) {
  portal::HttpsOptions options;
  auto millis = [&](const char *name, std::chrono::milliseconds fallback) {
    const std::string text = settings.value(name);
    const long long v = text.empty() ? 0 : std::atoll(text.c_str());
    return v > 0 ? std::chrono::milliseconds(v) : fallback;
  };
  options.connectTimeout = millis("PortalConnectTimeoutMs", std::chrono::milliseconds(10000));
  options.totalTimeout = millis("PortalRequestTimeoutMs", std::chrono::milliseconds(30000));
  return options;
}

}  // namespace

// Exit status: 0 after a normal end (also when the login window is closed), 1 when the login
// or the reseller id failed, 2 when the deployment lacks the portal address.
int main(int argc, char **argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Kalmi Provisioning");
  QApplication::setQuitOnLastWindowClosed(false);

  provisioning::ProvisioningSession session;
  std::vector<std::string> args(argv + 1, argv + argc);
  provisioning::ToolOptions options =
      provisioning::ParseToolOptions(args, [] { return provisioning::ReadFirstLine(STDIN_FILENO); });
  const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect();
  provisioning::SettleWindowPosition(screen.width(), screen.height(), options.windowX, options.windowY);

  // Removes the pictures of earlier runs that ended without cleaning up, and takes this run's.
  std::optional<provisioning::CopyFileFolder> copyFolder =
      provisioning::CopyFileFolder::create(provisioning::CopyFileFolder::defaultParent());

  ToolWindow window(options);
  if (window.runLoginLayout() != ToolWindow::LoginOutcome::LoginPressed) return 0;
  session.user = window.user();
  session.password = window.password();
  if (session.user.empty() || session.password.empty()) return 0;

  const platform::DeploymentSettings &settings = platform::deploymentSettings();
  const std::string base = settings.value("ProvisioningPortalBase");
  if (base.empty()) {
    showError(&window, "Login failed");
    return 2;
  }
  provisioning::PortalConnection connection(base, portalOptions(settings));
  window.setConnection(&connection);
  bool loggedIn = false;
  window.runPortalRequest([&] { loggedIn = connection.login(session.user, session.password, session.otp); });
  if (window.quitting()) return 0;  // closed while logging in: the login was aborted
  if (!loggedIn) {
    showError(&window, "Login failed");
    return 1;
  }
  bool haveId = false;
  window.runPortalRequest([&] { haveId = provisioning::LoadHomePage(connection, session); });
  if (!haveId || window.quitting()) {
    if (!window.quitting()) showError(&window, "Get ID failed");
    window.hide();
    connection.resume();
    connection.logout(kExitLogoutLimit);
    return window.quitting() ? 0 : 1;
  }
  const bool normalEnd = window.runMainLayout(connection, session, copyFolder ? &*copyFolder : nullptr);
  window.hide();
  connection.resume();  // Quit aborted the running request; the logout still goes out
  if (normalEnd) connection.logout(kExitLogoutLimit);
  if (copyFolder) copyFolder->remove();
  return 0;
}
