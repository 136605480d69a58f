// The main window: the user-interface page in UiWebView, the customer portal in the hidden
// PortalWebView, and the application menu. GUI thread only, except RetitleAppMenu.
#pragma once

#include <QMenu>
#include <QWidget>
#include <functional>
#include <string>

class QWebEngineView;
class QWebEngineProfile;
class QAction;

struct WebWindowGeometry {
  int64_t x = -1, y = -1, width = -1, height = -1;
};

class WebWindow : public QWidget {
  Q_OBJECT
 public:
  struct Callbacks {
    std::function<void()> closeRequested;  // the close button: the main loop decides
    std::function<void(int menuId)> menu;  // About (-3) and Quit (-4)
    // Moved or resized (by the user, the window manager or PlaceWindow): CurrentGeometry().
    std::function<void(const WebWindowGeometry &now)> geometryChanged;
  };

  // `uaMarker` is appended to UiWebView's User-Agent only. `portalUrl` may be empty.
  WebWindow(Callbacks callbacks, const std::string &uaMarker, QWidget *parent = nullptr);
  ~WebWindow() override;

  // Places the window: a stored geometry (x != -1) clamped to the screen, else 1024 x 768
  // centred; writes the geometry used back into `geometry`.
  void PlaceWindow(WebWindowGeometry &geometry);
  // Loads the page and the portal.
  void LoadPages(const QUrl &page, const QString &portalUrl);

  void ResizeWebViews();
  void SetPortalViewUrl(const QString &url);
  // Shows the portal view over the page's rectangle (x, y from the page's top-left corner).
  void ShowPortalView(int x, int y, int width, int height);
  void HidePortalView();
  // Deletes every cookie of the portal view's profile, on disk too, and leaves the portal page.
  void ClearPortalViewCookies();
  WebWindowGeometry CurrentGeometry() const;

  QWebEngineView *uiView() const { return m_uiView; }
  QWebEngineView *portalView() const { return m_portalView; }
  QMenu *appMenu() const { return m_appMenu; }
  void CloseForGood();

 protected:
  void closeEvent(QCloseEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void moveEvent(QMoveEvent *event) override;

 private:
  Callbacks m_callbacks;
  QWebEngineProfile *m_uiProfile = nullptr;
  QWebEngineProfile *m_portalProfile = nullptr;
  QWebEngineView *m_uiView = nullptr;
  QWebEngineView *m_portalView = nullptr;
  QMenu *m_appMenu = nullptr;
  bool m_closingForGood = false;
};

// Sets the application menu's title to `name` and its About, Hide and Quit items to their first
// word, a blank and `name`. From any thread: the change is carried to the GUI thread. 0.
int RetitleAppMenu(const std::string &name);
// Hands the menu to RetitleAppMenu (null: none). GUI thread.
void SetAppMenuForRetitle(QMenu *menu);

// The About box: the branding's application name, else the title, and " V1.0.19". 0.
int ShowAbout(QWidget *parent);

// Opens `url` with the system's opener when IsExternallyOpenable, else refuses and logs. 0 when
// started, -1 otherwise. Any thread.
int OpenUrl(const std::string &url);
