// ToolWindow: login layout, main layout, the chain's view and the card outputs.
#include "provisioning/gui/tool_window.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDrag>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QStatusBar>
#include <QUrl>

#include <thread>

#include "platform/app_paths.h"
#include "platform/deployment_settings.h"
#include "provisioning/card_files.h"
#include "provisioning/gui/card_image.h"
#include "provisioning/gui/qr_image_view.h"
#include "provisioning/png_1bit.h"
#include "provisioning/portal_operations.h"
#include "provisioning/provisioning_payload.h"
#include "provisioning/qr_card.h"
#include "provisioning/tool_restart.h"

using provisioning::ChainList;

namespace {

// The fixed width shared by both layouts; PlaceDisplayImage also uses it to place the picture.
constexpr int kWidth = 600;
constexpr int kLoginHeight = 250;
// Total height of the main layout, status bar included; buildMainLayout gives the content area
// this minus StatusBarHeight.
constexpr int kMainHeight = 750;

// Runs the box modally: the caller waits here while a nested event loop keeps handling events.
void showMessage(QWidget *parent, const QString &title, const QString &text) {
  QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, parent);
  box.exec();
}

}  // namespace

// Starts in the login layout, with the content area fixed at 600 by 250 and the banner across its
// top.
ToolWindow::ToolWindow(const provisioning::ToolOptions &options) : m_options(options) {
  setWindowTitle(kToolTitle);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                 Qt::CustomizeWindowHint);
  createMenus();
  m_content = new QWidget(this);
  m_content->setFixedSize(kWidth, kLoginHeight);
  m_content->setFocusPolicy(Qt::StrongFocus);
  setCentralWidget(m_content);
  m_banner = new QLabel(m_content);
  m_banner->setObjectName("BannerView");
  const QImage banner(":/provisioning/banner.bmp");
  m_banner->setPixmap(QPixmap::fromImage(banner));
  // Without the banner resource, the label still takes the full width and a height of 74.
  m_banner->setGeometry(0, 0, banner.isNull() ? kWidth : banner.width(), banner.isNull() ? 74 : banner.height());
  createLoginControls();
  // With a fixed-size constraint the window follows its content, so buildMainLayout's new content
  // size also resizes the window.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  // The window position comes from the options; restartForExpiredSession passes the current
  // position on as -x and -y.
  move(static_cast<int>(m_options.windowX), static_cast<int>(m_options.windowY));
}

ToolWindow::~ToolWindow() {
  // Stops and joins any loader thread before the chain that owns it is destroyed, so that no
  // loader is still running while its owner goes away.
  if (m_chain) m_chain->loaders().stop();
}

void ToolWindow::createMenus() {
  QMenu *app = menuBar()->addMenu("Kalmi Provisioning");
  QAction *about = app->addAction("About");
  about->setMenuRole(QAction::AboutRole);
  connect(about, &QAction::triggered, this, &ToolWindow::handleAbout);
  QAction *quit = app->addAction("Quit");
  quit->setMenuRole(QAction::QuitRole);
  quit->setShortcut(QKeySequence::Quit);
  connect(quit, &QAction::triggered, this, &ToolWindow::handleQuit);
  QMenu *edit = menuBar()->addMenu("Edit");
  m_copyItem = edit->addAction("Copy");
  m_copyItem->setShortcut(QKeySequence::Copy);
  m_copyItem->setEnabled(false);
  connect(m_copyItem, &QAction::triggered, this, &ToolWindow::handleCopyAsImage);
}

void ToolWindow::createLoginControls() {
  m_usernameLabel = new QLabel("Username:", m_content);
  m_usernameLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_usernameLabel->setGeometry(10, 90, 220, 20);
  m_usernameField = new QLineEdit(QString::fromStdString(m_options.user), m_content);
  m_usernameField->setObjectName("UsernameField");
  m_usernameField->setGeometry(240, 90, 150, 20);
  m_passwordLabel = new QLabel("Password:", m_content);
  m_passwordLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_passwordLabel->setGeometry(10, 120, 220, 20);
  m_passwordField = new QLineEdit(QString::fromStdString(m_options.password), m_content);
  m_passwordField->setObjectName("PasswordField");
  m_passwordField->setEchoMode(QLineEdit::Password);
  m_passwordField->setGeometry(240, 120, 150, 20);
  m_loginButton = new QPushButton("Login", m_content);
  m_loginButton->setObjectName("LoginButton");
  m_loginButton->setGeometry(240, 180, 150, 30);
  m_loginButton->setEnabled(false);
  m_loginButton->setAutoDefault(false);
  connect(m_loginButton, &QPushButton::clicked, this, &ToolWindow::handleLoginPressed);
  // Both fields report text changes and, through eventFilter, focus changes, so the Login button
  // and the Return shortcut always follow both fields being non-empty.
  for (QLineEdit *field : {m_usernameField, m_passwordField}) {
    connect(field, &QLineEdit::textChanged, this, &ToolWindow::updateLoginState);
    field->installEventFilter(this);
  }
}

bool ToolWindow::eventFilter(QObject *watched, QEvent *event) {
  // Focus changes matter only while the login layout is up; once the fields are deleted, their
  // pointers are null and match nothing.
  if (m_phase == Phase::Login && (watched == m_usernameField || watched == m_passwordField) &&
      (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
    updateLoginState();
  return QMainWindow::eventFilter(watched, event);
}

void ToolWindow::updateLoginState() {
  if (m_phase != Phase::Login) return;
  const bool filled = !m_usernameField->text().isEmpty() && !m_passwordField->text().isEmpty();
  m_loginButton->setEnabled(filled);
  // The shortcut is rebuilt on each call; deleting a null pointer does nothing, so the first call
  // is fine.
  delete m_loginShortcut;
  m_loginShortcut = nullptr;
  if (filled) {
    m_loginShortcut = new QShortcut(QKeySequence(Qt::Key_Return), this);
    // Like a click, but handled after the current event.
    connect(m_loginShortcut, &QShortcut::activated, this,
            [this] { QMetaObject::invokeMethod(m_loginButton, &QPushButton::click, Qt::QueuedConnection); });
  }
}

ToolWindow::LoginOutcome ToolWindow::runLoginLayout() {
  show();
  raise();
  activateWindow();
  // With both credentials given on start, Login is enabled at once and focus goes to the content
  // area rather than to a field; Return only starts to work after a field's focus or text changes.
  if (!m_options.user.empty() && !m_options.password.empty()) {
    m_loginButton->setEnabled(true);
    m_content->setFocus();
  } else {
    m_usernameField->setFocus();
  }
  delete m_loginShortcut;  // not installed at first, even with both fields filled
  m_loginShortcut = nullptr;
  // Blocks until handleLoginPressed or handleQuit quits m_loop.
  m_loop.exec();
  delete m_loginShortcut;
  m_loginShortcut = nullptr;
  // After Quit or a close, the phase stays Ended, so runMainLayout returns at once.
  if (m_phase == Phase::Login) m_phase = Phase::Main;
  return m_loginPressed ? LoginOutcome::LoginPressed : LoginOutcome::Closed;
}

void ToolWindow::handleLoginPressed() {
  // m_loginPressed makes any second click, such as a queued one from the Return shortcut, do
  // nothing.
  if (m_phase != Phase::Login || m_loginPressed) return;
  m_user = m_usernameField->text().toStdString();
  m_password = m_passwordField->text().toStdString();
  m_loginPressed = true;
  m_loop.quit();
}

void ToolWindow::handleQuit() {
  // Ending is done once; later calls return, so a close after Quit neither aborts again nor quits
  // the loop again.
  if (m_phase == Phase::Ended) return;
  m_phase = Phase::Ended;
  // Aborting lets a request blocked in runPortalRequest return, so the wait there ends and control
  // gets back to m_loop.
  if (m_connection) m_connection->abort();
  m_loop.quit();
}

void ToolWindow::runPortalRequest(const std::function<void()> &request) {
  QEventLoop wait;
  // The counter nests: chain events stay deferred until the outermost request has ended.
  ++m_requestsRunning;
  // The login's controls wait with it; the lists stay usable, their picks are deferred below.
  const bool loggingIn = m_loginButton != nullptr;
  if (loggingIn) m_content->setEnabled(false);
  // The worker captures the locals by reference; this is sound because it is joined below before
  // they go out of scope.
  std::thread worker([&] {
    request();
    // Queued to the main thread, so the quit takes effect once wait.exec() runs, even when the
    // request finishes before exec has started.
    QMetaObject::invokeMethod(&wait, &QEventLoop::quit, Qt::QueuedConnection);
  });
  // All input is handled meanwhile, so Quit, Ctrl+Q and the close button reach handleQuit,
  // which aborts the request: the worker ends within moments whatever the portal does.
  wait.exec();
  // The worker has already posted its quit, so this join returns almost at once.
  worker.join();
  if (loggingIn) m_content->setEnabled(true);
  if (--m_requestsRunning == 0) {
    // Deferred events are queued again rather than run here, so they run after the caller has its
    // result; std::exchange empties the list first, so events that are deferred again go into a
    // fresh list.
    for (auto &event : std::exchange(m_deferredEvents, {}))
      QMetaObject::invokeMethod(this, std::move(event), Qt::QueuedConnection);
  }
}

void ToolWindow::runChainEvent(std::function<void()> event) {
  // A list pick or a loader finish that arrives during a request would change the chain in the
  // middle of that request, so it is queued until the request has ended.
  if (m_requestsRunning > 0) {
    m_deferredEvents.push_back(std::move(event));
    return;
  }
  event();
}

void ToolWindow::closeEvent(QCloseEvent *event) {
  // The window goes with the process; closing only ends the running layout's loop.
  event->ignore();
  handleQuit();
}

void ToolWindow::handleAbout() { showMessage(this, "About", QString(kToolTitle) + "\n"); }

bool ToolWindow::runMainLayout(provisioning::PortalConnection &connection, provisioning::ProvisioningSession &session,
                               provisioning::CopyFileFolder *copyFolder) {
  // Quit during the login layout skips the main layout entirely and counts as a normal end.
  if (m_phase == Phase::Ended) return true;
  m_session = &session;
  m_copyFolder = copyFolder;
  provisioning::LoaderThreads::Poster poster;
  // Both posters run on the loader thread and hop to the main thread through queued calls; the
  // status handler must answer each post with statusShown().
  poster.postStatus = [this] { QMetaObject::invokeMethod(this, [this] { handleWorkerStatus(); }, Qt::QueuedConnection); };
  poster.postFinished = [this](provisioning::LoaderKind kind, bool ok) {
    QMetaObject::invokeMethod(this, [this, kind, ok] { handleLoaderFinished(kind, ok); }, Qt::QueuedConnection);
  };
  m_chain = std::make_unique<provisioning::SelectionChain>(*this, connection, session, std::move(poster));
  buildMainLayout();
  bool named = false;
  // The reseller name is fetched while the window stays responsive; a Quit during the fetch aborts
  // it.
  runPortalRequest([&] { named = provisioning::LoadResellerName(connection, session); });
  // When the user quit during the fetch, its failure is not reported.
  if (!named && m_phase != Phase::Ended) showMessage(this, "Error", "Get resellerr name failed");
  // The lists stay disabled until the chain enables them.
  for (QComboBox *combo : m_lists) combo->setEnabled(false);
  m_imageMenu = new QMenu(this);
  connect(m_imageMenu->addAction("Copy as File"), &QAction::triggered, this, &ToolWindow::handleCopyAsFile);
  connect(m_imageMenu->addAction("Copy as Image"), &QAction::triggered, this, &ToolWindow::handleCopyAsImage);
  connect(m_imageMenu->addAction("Save as File"), &QAction::triggered, this, &ToolWindow::handleSaveAsFile);
  // The first chain step is queued, so it runs inside m_loop.exec() below.
  postChange(ChainList::Reseller);
  // A Quit during the name fetch already ended the tool, so the loop is not entered.
  if (m_phase != Phase::Ended) m_loop.exec();
  m_phase = Phase::Ended;
  // After stop(), no loader posts anything more, so no queued status or finish can reach a
  // destroyed chain.
  m_chain->loaders().stop();
  return !m_restarting;
}

void ToolWindow::buildMainLayout() {
  // Content plus the status bar add up to kMainHeight; the fixed-size constraint resizes the
  // window to match.
  m_content->setFixedSize(kWidth, kMainHeight - static_cast<int>(provisioning::StatusBarHeight));
  delete m_usernameLabel;
  delete m_usernameField;
  delete m_passwordLabel;
  delete m_passwordField;
  delete m_loginButton;
  // runPortalRequest relies on m_loginButton being null from here on to know that it is no longer
  // in the login layout.
  m_usernameLabel = m_passwordLabel = nullptr;
  m_usernameField = m_passwordField = nullptr;
  m_loginButton = nullptr;
  // Rows start at y = 100 and are 30 apart, so after the four rows layoutY is 220, where the image
  // view starts before setDisplayImage places it.
  int layoutY = 100;
  m_lists[0] = createListRow(layoutY, "Reseller:", ChainList::Reseller);
  m_lists[1] = createListRow(layoutY, "Customer:", ChainList::Customer);
  m_lists[2] = createListRow(layoutY, "Extension:", ChainList::Extension);
  m_lists[3] = createListRow(layoutY, "Account:", ChainList::Account);
  m_imageView = new QrImageView(m_content);
  m_imageView->setObjectName("QrImageView");
  m_imageView->move(0, layoutY);
  m_imageView->show();
  connect(m_imageView, &QrImageView::dragStarted, this, &ToolWindow::handleDrag);
  connect(m_imageView, &QrImageView::rightClicked, this, &ToolWindow::handleImageRightClick);
  QStatusBar *bar = statusBar();
  bar->setFixedHeight(static_cast<int>(provisioning::StatusBarHeight));
  bar->setSizeGripEnabled(false);
  m_statusField = new QLabel(bar);
  m_statusField->setObjectName("StatusField");
  m_statusField->setFixedWidth(150);
  m_statusField->setAlignment(Qt::AlignCenter);
  bar->addWidget(m_statusField);
}

QComboBox *ToolWindow::createListRow(int &layoutY, const char *label, ChainList which) {
  auto *text = new QLabel(label, m_content);
  text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  text->setGeometry(10, layoutY + 3, 110, 20);
  text->show();
  auto *combo = new QComboBox(m_content);
  combo->setEditable(false);
  combo->setGeometry(130, layoutY, 350, 25);
  combo->show();
  // activated fires only on a user's pick; the change goes through runChainEvent, so a pick made
  // during a portal request waits for it to end.
  connect(combo, &QComboBox::activated, this, [this, which] {
    runChainEvent([this, which] { m_chain->handleChange(which); });
  });
  layoutY += 30;
  return combo;
}

// Indexes m_lists by the enum's integer value; buildMainLayout fills slots 0 to 3 in the order
// Reseller, Customer, Extension, Account.
QComboBox *ToolWindow::list(ChainList which) const { return m_lists[static_cast<int>(which)]; }

int64_t ToolWindow::itemCount(ChainList which) { return list(which)->count(); }

void ToolWindow::addItem(ChainList which, const std::string &text) { list(which)->addItem(QString::fromStdString(text)); }

void ToolWindow::clearList(ChainList which) { list(which)->clear(); }

void ToolWindow::selectItem(ChainList which, int64_t index) {
  // Programmatic selection raises no change event: only `activated` drives the chain.
  list(which)->setCurrentIndex(static_cast<int>(index));
}

int64_t ToolWindow::selectedIndex(ChainList which) { return list(which)->currentIndex(); }

std::string ToolWindow::selectedText(ChainList which) { return list(which)->currentText().toStdString(); }

void ToolWindow::setListEnabled(ChainList which, bool enabled) { list(which)->setEnabled(enabled); }

void ToolWindow::setCopyEnabled(bool enabled) { m_copyItem->setEnabled(enabled); }

void ToolWindow::postChange(ChainList which) {
  // Queued so the change runs after the current chain step has returned; the phase is checked when
  // it runs, so a change posted before Quit does nothing.
  QMetaObject::invokeMethod(
      this,
      [this, which] {
        runChainEvent([this, which] {
          if (m_phase == Phase::Main && m_chain) m_chain->handleChange(which);
        });
      },
      Qt::QueuedConnection);
}

void ToolWindow::handleWorkerStatus() {
  // m_statusField exists only once the main layout is built.
  if (!m_chain) return;
  m_statusField->setText(QString::fromStdString(m_chain->loaders().status()));
  // Releases the loader waiting in its handshake; exactly one release must answer each postStatus.
  m_chain->loaders().statusShown();
}

void ToolWindow::handleLoaderFinished(provisioning::LoaderKind kind, bool ok) {
  // The finish may be deferred behind a portal request and is dropped once the tool is ending.
  runChainEvent([this, kind, ok] {
    if (m_phase == Phase::Main && m_chain) m_chain->loaderFinished(kind, ok);
  });
}

void ToolWindow::setDisplayImage(const QImage &image, bool outputsAllowed) {
  // The stored picture is what the copy, save and drag outputs use; outputsAllowed decides whether
  // they act on it.
  m_displayImage = image;
  m_outputsAllowed = outputsAllowed;
  // The position is computed within the full 600 by 750 window area from the picture's own size.
  const auto at = provisioning::PlaceDisplayImage(kWidth, kMainHeight, image.width(), image.height());
  m_imageView->setPixmap(QPixmap::fromImage(image));
  m_imageView->setGeometry(static_cast<int>(at.x), static_cast<int>(at.y), image.width(), image.height());
}

void ToolWindow::showPlaceholder(const std::string &text) {
  setDisplayImage(PaintPlaceholder(QString::fromStdString(text)), true);
}

void ToolWindow::showCard(const provisioning::ChainSelection &selection) {
  provisioning::CardError error;
  const auto code = provisioning::MakeCardCode(selection, provisioning::LocalWallClockNow(),
                                               platform::deploymentSettings(), &error);
  // The base picture is composed only when a card code was made.
  auto base = code ? provisioning::ComposeCardBase(code->code) : std::nullopt;
  if (!code || !base) {
    // No card that could be handed out: the reason on a placeholder, every output off.
    setDisplayImage(PaintPlaceholder(QString::fromStdString(code ? "Card failed" : error.message)), false);
    setCopyEnabled(false);
    return;
  }
  // The caption is made from the current time, taken separately from the clock reading used for
  // the code.
  const auto caption = provisioning::MakeCardCaption(selection, std::time(nullptr));
  setDisplayImage(PaintCard(*base, caption), true);
  // Only a successful card sets m_qrShown, which gates the right-click menu; the chain clears it
  // through clearQrShown().
  m_qrShown = true;
  setCopyEnabled(true);
}

void ToolWindow::reportEmptyPassword(const provisioning::PhoneAccountEntry &) {
  // No card can be made without a password, so every output is switched off.
  setDisplayImage(PaintPlaceholder("Account has no SIP password"), false);
  setCopyEnabled(false);
}

void ToolWindow::restartForExpiredSession() {
  QMessageBox box(QMessageBox::NoIcon, "Info", "Restart of the program is needed.\nSeesion timed out.",
                  QMessageBox::Yes | QMessageBox::No, this);
  // The tool ends after this box: no chain event may run while it is open.
  ++m_requestsRunning;
  const bool yes = box.exec() == QMessageBox::Yes;
  --m_requestsRunning;
  // Events that were deferred are dropped, because the tool ends after this.
  m_deferredEvents.clear();
  m_restarting = true;
  // With the phase Ended, quitting() is true, and any chain event still queued finds the phase
  // changed and does nothing.
  m_phase = Phase::Ended;
  m_chain->loaders().stop();
  if (yes) {
    const QPoint at = pos();
    hide();
    // The new process gets the user name and window position as arguments, and the password as one
    // line on its standard input, as "-p -" asks for.
    provisioning::SpawnWithStdinLine(platform::executablePath(),
                                     {"-u", m_user, "-x", std::to_string(at.x()), "-y", std::to_string(at.y()), "-p",
                                      "-"},
                                     m_password);
  }
  // Ends the main loop; runMainLayout then returns false because m_restarting is set.
  m_loop.quit();
}

std::string ToolWindow::currentAccountName() {
  const auto selection = m_chain->selection();
  // With no account selected, the name is empty.
  return selection.account ? selection.account->name : std::string();
}

void ToolWindow::handleCopyAsFile() {
  // Does nothing for an error picture, with no picture yet, or without a copy folder; each failure
  // below also returns silently.
  if (!m_displayImage || !m_outputsAllowed || !m_copyFolder) return;
  const auto rgb = ToRgbImage(*m_displayImage);
  const auto png = rgb ? provisioning::EncodePng1Bit(*rgb) : std::nullopt;
  if (!png) return;
  const auto path = m_copyFolder->write(provisioning::CardFileName(currentAccountName()), *png);
  if (!path) return;
  auto *data = new QMimeData;
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path->string()));
  data->setUrls({url});
  // Besides the standard URL list, the GNOME file-manager format "copy" followed by the file's URL
  // lets a paste there copy the file.
  data->setData("x-special/gnome-copied-files", "copy\n" + url.toEncoded());
  QApplication::clipboard()->setMimeData(data);
}

void ToolWindow::handleCopyAsImage() {
  // Also reached through Edit > Copy, which setCopyEnabled switches on and off.
  if (!m_displayImage || !m_outputsAllowed) return;
  QApplication::clipboard()->setImage(*m_displayImage);
}

void ToolWindow::handleSaveAsFile() {
  if (!m_displayImage || !m_outputsAllowed) return;
  // The picture as it is now: the chain may replace it while the dialog is open.
  const QImage picture = *m_displayImage;
  const QString name = QString::fromStdString(provisioning::CardFileName(currentAccountName()));
  const QString path = QFileDialog::getSaveFileName(this, "Wählen Sie ein Zielverzeichnis", name, "PNG (*.png)",
                                                    nullptr, QFileDialog::DontUseNativeDialog);
  // An empty path means the dialog was cancelled; nothing is written and no error is shown.
  if (path.isEmpty()) return;
  const auto rgb = ToRgbImage(picture);
  const auto png = rgb ? provisioning::EncodePng1Bit(*rgb) : std::nullopt;
  // The error box covers both a failed encoding and a failed write.
  if (!png || !provisioning::WriteSavedFile(path.toStdString(), *png))
    showMessage(this, "Error", "The file could not be saved");
}

void ToolWindow::handleDrag() {
  if (!m_displayImage || !m_outputsAllowed) return;
  // The drag is a child of the image view; exec() blocks until the drop or the cancel.
  auto *drag = new QDrag(m_imageView);
  auto *data = new QMimeData;
  data->setImageData(*m_displayImage);
  drag->setMimeData(data);
  drag->exec(Qt::CopyAction);
}

void ToolWindow::handleImageRightClick(const QPoint &globalPos) {
  // The menu appears only while a real card is shown, never for a placeholder.
  if (!m_qrShown) return;
  m_imageMenu->popup(globalPos);
}
