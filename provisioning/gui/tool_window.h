// ToolWindow: the provisioning tool's only window, first in its login layout, then in its main
// layout with the four lists, the picture of the card and the status bar.
#pragma once

#include <QEventLoop>
#include <QImage>
#include <QMainWindow>
#include <QPointer>

#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "provisioning/card_files.h"
#include "provisioning/selection_chain.h"
#include "provisioning/tool_options.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QShortcut;
class QrImageView;

namespace provisioning {
class PortalConnection;
struct ProvisioningSession;
}  // namespace provisioning

// The window title of both layouts.
inline constexpr const char *kToolTitle = "Kalmi Provisioning  V1.5.3";

class ToolWindow : public QMainWindow, public provisioning::ChainView {
  Q_OBJECT
 public:
  // How the login layout ended.
  enum class LoginOutcome { Closed, LoginPressed };

  explicit ToolWindow(const provisioning::ToolOptions &options);
  ~ToolWindow() override;

  // Shows the login layout and waits until Login is pressed, the window is closed or Quit is
  // chosen. The typed user name and password are then in user() and password().
  LoginOutcome runLoginLayout();
  const std::string &user() const { return m_user; }
  const std::string &password() const { return m_password; }

  // Turns the window into the main layout and runs the main loop until the window is closed
  // or Quit is chosen; the loaders are stopped before it returns. `copyFolder` takes the
  // "Copy as File" pictures (none: that output does nothing). True when the program is to end
  // normally, false when it ended for a restart (no logout then).
  bool runMainLayout(provisioning::PortalConnection &connection, provisioning::ProvisioningSession &session,
                     provisioning::CopyFileFolder *copyFolder);

  // ChainView
  int64_t itemCount(provisioning::ChainList list) override;
  void addItem(provisioning::ChainList list, const std::string &text) override;
  void clearList(provisioning::ChainList list) override;
  void selectItem(provisioning::ChainList list, int64_t index) override;
  int64_t selectedIndex(provisioning::ChainList list) override;
  std::string selectedText(provisioning::ChainList list) override;
  void setListEnabled(provisioning::ChainList list, bool enabled) override;
  void setCopyEnabled(bool enabled) override;
  void postChange(provisioning::ChainList list) override;
  void clearQrShown() override { m_qrShown = false; }
  void showPlaceholder(const std::string &text) override;
  void showCard(const provisioning::ChainSelection &selection) override;
  void restartForExpiredSession() override;
  void reportEmptyPassword(const provisioning::PhoneAccountEntry &account) override;
  // Runs `request` on a thread of its own while this thread goes on handling the window's
  // events (the login controls are disabled meanwhile; the chain's events wait until it has
  // ended). Quit, Ctrl+Q and the close button abort the request through the connection given
  // to setConnection(), so it returns within moments of them.
  void runPortalRequest(const std::function<void()> &request) override;
  bool quitting() override { return m_phase == Phase::Ended; }

  // The connection that Quit aborts.
  void setConnection(provisioning::PortalConnection *connection) { m_connection = connection; }

 protected:
  void closeEvent(QCloseEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void createMenus();
  void createLoginControls();
  void updateLoginState();
  void handleLoginPressed();
  void handleQuit();
  void handleAbout();
  void buildMainLayout();
  QComboBox *createListRow(int &layoutY, const char *label, provisioning::ChainList list);
  void handleWorkerStatus();
  void handleLoaderFinished(provisioning::LoaderKind kind, bool ok);
  void setDisplayImage(const QImage &image, bool outputsAllowed);
  void handleCopyAsFile();
  void handleCopyAsImage();
  void handleSaveAsFile();
  void handleDrag();
  void handleImageRightClick(const QPoint &globalPos);
  QComboBox *list(provisioning::ChainList list) const;
  std::string currentAccountName();

  provisioning::ToolOptions m_options;
  std::string m_user;
  std::string m_password;

  QWidget *m_content = nullptr;
  QLabel *m_banner = nullptr;
  QLabel *m_usernameLabel = nullptr;
  QLineEdit *m_usernameField = nullptr;
  QLabel *m_passwordLabel = nullptr;
  QLineEdit *m_passwordField = nullptr;
  QPushButton *m_loginButton = nullptr;
  QShortcut *m_loginShortcut = nullptr;
  QAction *m_copyItem = nullptr;  // Edit > Copy
  QComboBox *m_lists[4] = {};
  QrImageView *m_imageView = nullptr;
  QLabel *m_statusField = nullptr;
  QMenu *m_imageMenu = nullptr;

  enum class Phase { Login, Main, Ended };
  QEventLoop m_loop;  // runs the login layout, then the main layout
  Phase m_phase = Phase::Login;
  bool m_loginPressed = false;
  bool m_restarting = false;

  // Runs `event` now, or after the running portal request of the main thread.
  void runChainEvent(std::function<void()> event);

  provisioning::PortalConnection *m_connection = nullptr;
  int m_requestsRunning = 0;  // nested runPortalRequest calls (and the open restart box)
  std::vector<std::function<void()>> m_deferredEvents;
  provisioning::ProvisioningSession *m_session = nullptr;
  provisioning::CopyFileFolder *m_copyFolder = nullptr;
  std::unique_ptr<provisioning::SelectionChain> m_chain;
  std::optional<QImage> m_displayImage;  // DisplayImage
  bool m_outputsAllowed = false;  // false for a picture that is an error message
  bool m_qrShown = false;         // QrShown
};
