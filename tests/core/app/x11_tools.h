// Small X11 helpers for tests of the real program: find its window, ask it to close as a window
// manager would, and take a screenshot of the whole screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace apptest {

// The visible top-level window whose WM_CLASS names `className`; 0 when none (yet).
unsigned long FindVisibleWindow(const std::string &className);

// Polls FindVisibleWindow until the window shows or `limit` has passed; 0 then.
unsigned long WaitForVisibleWindow(const std::string &className, std::chrono::seconds limit = std::chrono::seconds(30));

// Sends WM_DELETE_WINDOW to `window`, like a click on the close button. True when sent.
bool RequestWindowClose(unsigned long window);

// Focuses `window` and types the xdotool key sequence `keys` (e.g. "ctrl+q"). True when sent.
bool PressKeys(unsigned long window, const std::string &keys);

// Width and height of the default screen; 0, 0 without a display.
std::pair<int, int> ScreenSize();

// Writes the root window of $DISPLAY as a PNG file. True when written.
bool SaveScreenshot(const std::filesystem::path &png);

// A rectangle on the screen: top-left corner from the screen's, width and height in pixels.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect &) const = default;
};
std::string ToString(const ScreenRect &rect);  // "WxH+X+Y"

// Where `window` is on the screen and its size; nullopt without a display or such a window.
std::optional<ScreenRect> WindowGeometry(unsigned long window);

// Moves and resizes `window` as a window manager (or the user dragging it) would. True when sent.
bool MoveResizeWindow(unsigned long window, const ScreenRect &rect);

// The window's title (_NET_WM_NAME, else WM_NAME); empty when it has none.
std::string WindowTitle(unsigned long window);

// The smallest rectangle holding every pixel of the screen with exactly the colour `rgb`
// (0xRRGGBB); nullopt when no pixel has it.
std::optional<ScreenRect> ColourBounds(std::uint32_t rgb);
// The top-level window (a child of the root) that holds the keyboard focus on $DISPLAY, or 0
// when the focus is on none.
unsigned long FocusedTopLevel();

// A plain window of the test's own on $DISPLAY, shown and given the keyboard focus, as another
// program's window in front would be. Gone with the object.
class ForeignWindow {
 public:
  ForeignWindow();
  ~ForeignWindow();
  ForeignWindow(const ForeignWindow &) = delete;
  ForeignWindow &operator=(const ForeignWindow &) = delete;
  unsigned long id() const { return m_window; }

 private:
  void *m_display = nullptr;  // Display *
  unsigned long m_window = 0;
};

// An X server of the test's own (Xvfb, 1280 x 1024) on a display number it picks itself, so
// that a test may kill it under its clients. Stopped with the object.
class PrivateXServer {
 public:
  PrivateXServer();
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer &) = delete;
  PrivateXServer &operator=(const PrivateXServer &) = delete;
  bool started() const { return !m_display.empty(); }
  const std::string &display() const { return m_display; }  // ":<number>"
  // Kills the server at once (SIGKILL), as a crash or a lost session does, and reaps it.
  void Kill();

 private:
  int m_pid = -1;
  std::string m_display;
};

// True when Xvfb, which PrivateXServer and OwnDisplay start, is installed.
bool HaveXvfb();

// An X server of the test's own that $DISPLAY names until the object goes, for the program
// started meanwhile and for the helpers above. Tests that type keys or rely on the keyboard focus
// need one: tests running side by side on a shared display take the focus from each other, and
// keys meant for one program reach another.
class OwnDisplay {
 public:
  OwnDisplay();
  ~OwnDisplay();
  OwnDisplay(const OwnDisplay &) = delete;
  OwnDisplay &operator=(const OwnDisplay &) = delete;
  bool started() const { return m_server.started(); }
  const std::string &display() const { return m_server.display(); }

 private:
  PrivateXServer m_server;
  std::optional<std::string> m_previous;  // $DISPLAY before, if set
};

}  // namespace apptest
