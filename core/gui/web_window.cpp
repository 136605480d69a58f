/*
 * The main window holds two web views with separate profiles: the UI view fills the area under a
 * hand-placed menu bar, and the portal view waits hidden at 1x1 until ShowPortalView lays it over
 * a rectangle of the page. Links that ask for a new window in either view go to OpenUrl, which
 * passes only addresses accepted by IsExternallyOpenable to the system opener. Moves, resizes and
 * the close button are reported through the Callbacks, and closing is refused until CloseForGood
 * sets its flag. The menu and its actions are also kept in file-level pointers, so RetitleAppMenu
 * can change their texts from any thread by queueing the change to the GUI thread.
 */
#include "core/gui/web_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "core/gui/page_address.h"
#include "core/log.h"
#include "core/main_settings.h"
#include "uichannel/request_dispatcher.h"

namespace {

// A page that sends links asking for a new window to the system's browser and stays where it is.
class LinkPage : public QWebEnginePage {
 public:
  LinkPage(QWebEngineProfile *profile, QObject *parent) : QWebEnginePage(profile, parent) {}

 protected:
  // The window type is ignored, so tabs, popups and windows all take this path; returning a page
  // owned by this one makes the engine navigate it to the link.
  QWebEnginePage *createWindow(WebWindowType) override {
    // A throwaway page that learns the link's address from its first navigation.
    auto *catcher = new CatcherPage(profile(), this);
    return catcher;
  }

 private:
  class CatcherPage : public QWebEnginePage {
   public:
    CatcherPage(QWebEngineProfile *profile, QObject *parent) : QWebEnginePage(profile, parent) {}

   protected:
    // Every request is refused and its address handed to OpenUrl, which may still refuse it;
    // deleteLater removes the catcher once control is back in the event loop.
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool) override {
      OpenUrl(url.toString().toStdString());
      deleteLater();
      return false;
    }
  };
};

// QPointer becomes null when the menu is destroyed, so a queued retitle finds no menu instead of a
// dangling one; the plain action pointers are reset only by SetAppMenuForRetitle(nullptr).
QPointer<QMenu> RetitleMenu;
QAction *AboutAction = nullptr;
QAction *HideAction = nullptr;
QAction *QuitAction = nullptr;

// Text before the first blank, skipping leading blanks: "Quit Login" gives "Quit", so retitling
// keeps each item's verb and replaces only the name after it.
QString firstWord(const QString &text) { return text.section(' ', 0, 0, QString::SectionSkipEmpty); }

}  // namespace

WebWindow::WebWindow(Callbacks callbacks, const std::string &uaMarker, QWidget *parent)
    : QWidget(parent), m_callbacks(std::move(callbacks)) {
  setWindowTitle("");
  // The page's profile keeps nothing on disk and carries the per-run marker that the UI server
  // asks of local pages; the portal's profile is a separate one without it.
  m_uiProfile = new QWebEngineProfile(this);
  m_uiProfile->setHttpUserAgent(m_uiProfile->httpUserAgent() + " " + QString::fromStdString(uaMarker));
  // Named, unlike the UI profile, so its data, cookies included, lives on disk rather than only in
  // memory.
  m_portalProfile = new QWebEngineProfile(QStringLiteral("portal"), this);

  auto *bar = new QMenuBar(this);
  m_appMenu = bar->addMenu("Login");
  AboutAction = m_appMenu->addAction("About");
  m_appMenu->addSeparator();
  HideAction = m_appMenu->addAction("Hide");
  m_appMenu->addSeparator();
  QuitAction = m_appMenu->addAction("Quit");
  QuitAction->setShortcut(QKeySequence::Quit);
  // About and Quit go to the caller as menu ids -3 and -4; Hide is handled here by minimising.
  connect(AboutAction, &QAction::triggered, this, [this] { m_callbacks.menu(-3); });
  connect(HideAction, &QAction::triggered, this, [this] { showMinimized(); });
  connect(QuitAction, &QAction::triggered, this, [this] { m_callbacks.menu(-4); });
  SetAppMenuForRetitle(m_appMenu);

  m_uiView = new QWebEngineView(this);
  m_uiView->setPage(new LinkPage(m_uiProfile, m_uiView));
  // The UI page is a local file, and this lets it reach non-file addresses such as the server
  // named in its query.
  m_uiView->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
  m_portalView = new QWebEngineView(this);
  m_portalView->setPage(new LinkPage(m_portalProfile, m_portalView));
  // The portal loads in the background at 1x1; ResizeWebViews also never shrinks it below 1x1.
  m_portalView->setGeometry(0, 0, 1, 1);
  m_portalView->hide();

  // A crashed or killed renderer takes the page's connection with it: load the page again so
  // the program and its calls go on.
  connect(m_uiView->page(), &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus, int code) {
            WriteLog("UiWebView renderer ended (" + std::to_string(code) + "), loading the page again");
            // The view is the timer's context object, so the reload after 500 ms is dropped if the
            // view is destroyed first.
            QTimer::singleShot(500, m_uiView, [view = m_uiView] { view->reload(); });
          });
}

// Clears the menu and action pointers so later RetitleAppMenu calls find nothing to change.
WebWindow::~WebWindow() { SetAppMenuForRetitle(nullptr); }

void WebWindow::PlaceWindow(WebWindowGeometry &g) {
  QScreen *screen = QGuiApplication::primaryScreen();
  // Without a primary screen, a 1024x768 area at 0,0 is assumed.
  QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  // x == -1 means no stored geometry: 1024x768 capped by the area, centred on it.
  if (g.x == -1) {
    g = {0, 0, 1024, 768};
    resize(static_cast<int>(std::min<int64_t>(g.width, area.width())),
           static_cast<int>(std::min<int64_t>(g.height, area.height())));
    move(area.center() - rect().center());
    return;
  }
  // A stored geometry may come from a larger or another screen: keep the window on this one.
  int64_t width = (g.width < 200 || g.width > area.width()) ? std::min<int64_t>(1024, area.width()) : g.width;
  int64_t height = (g.height < 150 || g.height > area.height()) ? std::min<int64_t>(768, area.height()) : g.height;
  int64_t x = std::clamp<int64_t>(g.x, area.left(), area.right() + 1 - width);
  int64_t y = std::clamp<int64_t>(g.y, area.top(), area.bottom() + 1 - height);
  // Written back so the caller can store the corrected geometry.
  g = {x, y, width, height};
  resize(static_cast<int>(width), static_cast<int>(height));
  move(static_cast<int>(x), static_cast<int>(y));
}

void WebWindow::LoadPages(const QUrl &page, const QString &portalUrl) {
  m_uiView->setUrl(page);
  if (!portalUrl.isEmpty()) m_portalView->setUrl(QUrl(portalUrl));
  ResizeWebViews();
}

void WebWindow::ResizeWebViews() {
  int top = 0;
  // The menu bar is in no layout, so the UI view is placed by hand below the bar's hinted height.
  if (auto *bar = findChild<QMenuBar *>()) top = bar->sizeHint().height();
  const int width = this->width(), height = this->height() - top;
  m_uiView->setGeometry(0, top, width, height);
  QRect portal = m_portalView->geometry();
  // The portal keeps its top-left corner, in window coordinates, and stretches to the bottom-right
  // corner; height + top is the full window height.
  m_portalView->setGeometry(portal.x(), portal.y(), std::max(1, width - portal.x()),
                            std::max(1, height + top - portal.y()));
}

void WebWindow::SetPortalViewUrl(const QString &url) {
  if (!url.isEmpty()) m_portalView->setUrl(QUrl(url));
}

void WebWindow::ShowPortalView(int x, int y, int width, int height) {
  // The page starts below the menu bar: its coordinates are the UI view's.
  const QPoint page = m_uiView->geometry().topLeft();
  // Example: a 24 px menu bar and page point (10, 40) put the portal at window point (10, 64);
  // zero or negative sizes become 1.
  m_portalView->setGeometry(page.x() + x, page.y() + y, std::max(1, width), std::max(1, height));
  m_portalView->show();
  m_portalView->raise();
}

void WebWindow::HidePortalView() { m_portalView->hide(); }

void WebWindow::ClearPortalViewCookies() {
  m_portalProfile->cookieStore()->deleteAllCookies();
  m_portalView->setUrl(QUrl(QStringLiteral("about:blank")));
  WriteLog("Portal view cookies cleared");
}

WebWindowGeometry WebWindow::CurrentGeometry() const {
  return {pos().x(), pos().y(), width(), height()};
}

void WebWindow::CloseForGood() {
  // The flag must be set before close() so closeEvent accepts instead of handing the close to the
  // caller.
  m_closingForGood = true;
  close();
}

void WebWindow::closeEvent(QCloseEvent *event) {
  if (m_closingForGood) {
    event->accept();
    return;
  }
  // The main loop hides the window and ends the program in its own order.
  event->ignore();
  // With no closeRequested callback the close button does nothing.
  if (m_callbacks.closeRequested) m_callbacks.closeRequested();
}

void WebWindow::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  ResizeWebViews();
  // Each resize also refits both views before the new geometry is reported.
  if (m_callbacks.geometryChanged) m_callbacks.geometryChanged(CurrentGeometry());
}

void WebWindow::moveEvent(QMoveEvent *event) {
  QWidget::moveEvent(event);
  if (m_callbacks.geometryChanged) m_callbacks.geometryChanged(CurrentGeometry());
}

void SetAppMenuForRetitle(QMenu *menu) {
  RetitleMenu = menu;
  if (!menu) AboutAction = HideAction = QuitAction = nullptr;
}

int RetitleAppMenu(const std::string &name) {
  QString text = QString::fromStdString(name);
  // The name is captured by value so a queued call outlives `name`; the globals are read when it
  // runs, so a menu cleared in between makes it return early.
  auto apply = [text] {
    if (!RetitleMenu) return;
    RetitleMenu->setTitle(text);
    for (QAction *action : {AboutAction, HideAction, QuitAction})
      if (action) action->setText(firstWord(action->text()) + " " + text);
  };
  QCoreApplication *app = QCoreApplication::instance();
  // Without an application there is no GUI thread to carry the change to; nothing happens and 0 is
  // still returned.
  if (!app) return 0;
  if (QThread::currentThread() == app->thread()) {
    apply();
  } else {
    // Queued on the application object, which lives in the GUI thread, so apply runs there later.
    QMetaObject::invokeMethod(app, apply, Qt::QueuedConnection);
  }
  return 0;
}

int ShowAbout(QWidget *parent) {
  std::string name = MainSettings.DeviceBranding().wexaanwendungsname;
  // An empty branding name falls back to the settings title.
  if (name.empty()) name = MainSettings.Title();
  QMessageBox box(QMessageBox::Information, "About", QString::fromStdString(name + " V1.0.19"), QMessageBox::Ok,
                  parent);
  box.exec();
  return 0;
}

int OpenUrl(const std::string &url) {
  if (!IsExternallyOpenable(QString::fromStdString(url))) {
    WriteLog("OpenUrl refused: not an http, https, mailto or tel address");
    // Refused addresses are logged without the address itself.
    return -1;
  }
  return OpenUrlWithSystemOpener(url);
}
