/*
 * Drives an X server for tests. Window search, focusing and key presses go through the xdotool
 * command. The other helpers each open their own Xlib connection in a unique_ptr that closes it on
 * return, make one query or request, and report failure as 0, false, an empty string or nullopt.
 * Screen reads fetch the root window as one XImage and turn each pixel into a 0xRRGGBB value,
 * which both the PNG writer and the colour search use. PrivateXServer forks Xvfb and learns its
 * display number through a pipe. OwnDisplay starts that server as its member first, then points
 * $DISPLAY at it until the object goes.
 */
#include "x11_tools.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "support/run_command.h"

namespace apptest {

namespace {

// Deleter that lets unique_ptr close an Xlib connection on whichever return path a helper takes.
struct DisplayCloser {
  void operator()(Display *d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Deleter for images from XGetImage; XDestroyImage frees the structure together with its pixel
// data.
struct ImageDestroyer {
  void operator()(XImage *i) const { XDestroyImage(i); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

// The whole root window of `display` as an image; null on failure.
ImagePtr grabScreen(Display *display, int &width, int &height) {
  // The size comes from the root window's attributes and is handed back through width and height,
  // so callers loop over exactly the area captured.
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  width = attributes.width, height = attributes.height;
  // AllPlanes with ZPixmap asks for whole pixel values, which XGetPixel reads later one at a time;
  // a null result from XGetImage becomes an empty ImagePtr.
  return ImagePtr(XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap));
}

// Masks each channel, shifts red down by 16 and green by 8, then back up, and ORs the three; with
// masks 0xFF0000, 0x00FF00 and 0x0000FF the pixel 0x12AB34 gives 0x120000 | 0x00AB00 | 0x000034 =
// 0x12AB34.
std::uint32_t rgbOf(XImage *image, int x, int y) {
  const unsigned long pixel = XGetPixel(image, x, y);
  return static_cast<std::uint32_t>(((pixel & image->red_mask) >> 16) << 16 | ((pixel & image->green_mask) >> 8) << 8 |
                                    (pixel & image->blue_mask));
}

}  // namespace

// A nonzero exit status from xdotool gives 0.
unsigned long FindVisibleWindow(const std::string &className) {
  auto result = testsupport::runCommand({"xdotool", "search", "--onlyvisible", "--class", className});
  if (result.exitCode != 0) return 0;
  unsigned long id = 0;
  // xdotool prints one decimal id per line; sscanf takes the first, and id stays 0 when the output
  // holds no number.
  std::sscanf(result.out.c_str(), "%lu", &id);
  return id;
}

// Polls every 20 ms. The deadline is checked only after each search, so a limit of zero still
// searches once, and a window found at the limit is still returned.
unsigned long WaitForVisibleWindow(const std::string &className, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (unsigned long window = FindVisibleWindow(className)) return window;
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// windowfocus --sync waits until the window holds the focus before xdotool sends the key sequence,
// so the keys do not go to the window that had the focus before; true only on exit status 0.
bool PressKeys(unsigned long window, const std::string &keys) {
  return testsupport::runCommand({"xdotool", "windowfocus", "--sync", std::to_string(window), "key", keys}).exitCode ==
         0;
}

bool RequestWindowClose(unsigned long window) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return false;
  // Zero-initialised, then filled with the layout a window manager uses for the close button: type
  // WM_PROTOCOLS, 32-bit data, first long the WM_DELETE_WINDOW atom, second a timestamp.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With event mask 0 the event goes to the client that created the window. A nonzero result means
  // the request was queued, not that the program closed.
  bool sent = XSendEvent(display.get(), window, False, NoEventMask, &event) != 0;
  // Pushes the request out while the connection is still open; DisplayPtr closes it on return.
  XFlush(display.get());
  return sent;
}

std::pair<int, int> ScreenSize() {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return {0, 0};
  return {DisplayWidth(display.get(), DefaultScreen(display.get())),
          DisplayHeight(display.get(), DefaultScreen(display.get()))};
}

// Captures first and only then creates the file, so a failed grab leaves no empty file behind;
// pixels are written as 8-bit RGB row by row.
bool SaveScreenshot(const std::filesystem::path &png) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return false;
  int width = 0, height = 0;
  ImagePtr image = grabScreen(display.get(), width, height);
  if (!image) return false;
  FILE *file = std::fopen(png.c_str(), "wb");
  if (!file) return false;
  // Created with no custom error handlers, so libpng errors longjmp to the setjmp below.
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(writer);
  // libpng reports errors by longjmp back here; both structs and the file are released and false
  // returned.
  if (setjmp(png_jmpbuf(writer))) {
    png_destroy_write_struct(&writer, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(writer, file);
  // 8 bits per channel, RGB without alpha, which matches the three bytes per pixel built into each
  // row below.
  png_set_IHDR(writer, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(writer, info);
  // One row buffer reused for every line: a width of 1280 gives 3840 bytes.
  std::vector<png_byte> row(static_cast<size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t rgb = rgbOf(image.get(), x, y);
      // Bytes go out red, green, blue, taken from bits 23–16, 15–8 and 7–0 of the packed value.
      row[x * 3] = static_cast<png_byte>(rgb >> 16);
      row[x * 3 + 1] = static_cast<png_byte>(rgb >> 8);
      row[x * 3 + 2] = static_cast<png_byte>(rgb);
    }
    png_write_row(writer, row.data());
  }
  png_write_end(writer, nullptr);
  png_destroy_write_struct(&writer, &info);
  std::fclose(file);
  return true;
}

// Geometry string in the form WxH+X+Y; {x 10, y 20, width 300, height 200} gives "300x200+10+20".
std::string ToString(const ScreenRect &r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
         std::to_string(r.y);
}

std::optional<ScreenRect> WindowGeometry(unsigned long window) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  XWindowAttributes attributes;
  // XGetWindowAttributes returns 0 for a window it cannot query, which becomes nullopt.
  if (!XGetWindowAttributes(display.get(), window, &attributes)) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  // Attributes hold x and y relative to the parent, which is not the root under a reparenting
  // window manager, so the window's origin is translated to root coordinates instead; child is
  // filled but unused.
  XTranslateCoordinates(display.get(), window, DefaultRootWindow(display.get()), 0, 0, &x, &y, &child);
  return ScreenRect{x, y, attributes.width, attributes.height};
}

// The request comes from a separate client, as a window manager's would; XSync waits until the
// server has handled it before the connection closes. True means sent, not that the window
// accepted the size.
bool MoveResizeWindow(unsigned long window, const ScreenRect &rect) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return false;
  XMoveResizeWindow(display.get(), window, rect.x, rect.y, static_cast<unsigned>(rect.width),
                    static_cast<unsigned>(rect.height));
  XSync(display.get(), False);
  return true;
}

std::string WindowTitle(unsigned long window) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return {};
  // _NET_WM_NAME is tried first, then WM_NAME; a property that is missing or set but empty falls
  // through to the next one.
  for (const char *name : {"_NET_WM_NAME", "WM_NAME"}) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    // Reads at most 1024 longs (4096 bytes) of the property; for 8-bit string data, count is the
    // number of bytes.
    if (XGetWindowProperty(display.get(), window, XInternAtom(display.get(), name, False), 0, 1024, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      // The text is copied out before XFree releases the buffer Xlib allocated.
      std::string title(reinterpret_cast<char *>(data), count);
      XFree(data);
      if (!title.empty()) return title;
    }
  }
  return {};
}

std::optional<ScreenRect> ColourBounds(std::uint32_t rgb) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  int width = 0, height = 0;
  ImagePtr image = grabScreen(display.get(), width, height);
  if (!image) return std::nullopt;
  // left and top start past the far edge and right and bottom at -1, so the first match sets all
  // four; right still at -1 after the scan means no pixel matched.
  int left = width, top = height, right = -1, bottom = -1;
  // Calls XGetPixel once per screen pixel: 1280 × 1024 is 1,310,720 calls.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (rgbOf(image.get(), x, y) == rgb) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
  if (right < 0) return std::nullopt;
  // The bounds are inclusive, hence the +1: matches at x 5 and x 9 give a width of 5.
  return ScreenRect{left, top, right - left + 1, bottom - top + 1};
}

unsigned long FocusedTopLevel() {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return 0;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display.get(), &focus, &revert);
  const Window root = DefaultRootWindow(display.get());
  // None and PointerRoot are focus modes rather than windows, and focus on the root means no
  // top-level window holds it.
  if (focus == None || focus == PointerRoot || focus == root) return 0;
  // Up to the child of the root: the focus may sit on an inner window of the program's.
  for (;;) {
    Window rootOut = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // XQueryTree fails, giving 0, for a window it cannot query, such as one destroyed meanwhile.
    if (!XQueryTree(display.get(), focus, &rootOut, &parent, &children, &count)) return 0;
    // The child list is unused, but Xlib allocates it, so it is freed at every step.
    if (children) XFree(children);
    // Stops at the window whose parent is the root; under a reparenting window manager that is the
    // frame, not the program's own window.
    if (parent == root || parent == 0) return focus;
    focus = parent;
  }
}

ForeignWindow::ForeignWindow() {
  Display *display = XOpenDisplay(nullptr);
  // Without a display the object stays empty: id() gives 0 and the destructor does nothing.
  if (!display) return;
  m_display = display;
  // 300 × 200 at 10,10 with border width 0 and pixel value 0 for both border and background.
  m_window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 300, 200, 0, 0, 0);
  XMapRaised(display, m_window);
  XSync(display, False);
  // Mapping takes effect before the focus can go to the window.
  for (int i = 0; i < 100; ++i) {
    XWindowAttributes attributes;
    XGetWindowAttributes(display, m_window, &attributes);
    // At most 100 tries of 10 ms, about one second; after that the focus is set anyway.
    if (attributes.map_state == IsViewable) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With RevertToParent, the focus moves to the parent (here the root) when this window goes away.
  XSetInputFocus(display, m_window, RevertToParent, CurrentTime);
  // XSync makes the focus change reach the server before the constructor returns, so a later query
  // on another connection sees it.
  XSync(display, False);
}

ForeignWindow::~ForeignWindow() {
  // Released only when the constructor got a connection; the window is destroyed first, while its
  // connection is still open.
  if (!m_display) return;
  auto *display = static_cast<Display *>(m_display);
  XDestroyWindow(display, m_window);
  XCloseDisplay(display);
}

PrivateXServer::PrivateXServer() {
  int fds[2];
  // Xvfb's -displayfd writes the display number it picked to the given descriptor, followed by a
  // newline; the pipe carries that number back to the parent.
  if (::pipe(fds) != 0) return;
  const pid_t pid = ::fork();
  // The child closes the read end and execs Xvfb; fds[1] survives exec because pipe() sets no
  // close-on-exec flag. _exit(127) runs only if exec fails, and it skips the parent's atexit
  // handlers and stream buffers.
  if (pid == 0) {
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its write end just above, so the read loop sees end of file if Xvfb
  // exits without writing. If fork failed, there is no child to wait for.
  if (pid < 0) {
    ::close(fds[0]);
    return;
  }
  // Recorded before the read, so the destructor also stops a server that started but never
  // reported a number.
  m_pid = pid;
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  // Read byte by byte up to the newline; "99\n" gives ":99". If nothing was read, m_display stays
  // empty and started() is false.
  if (!number.empty()) m_display = ":" + number;
}

// SIGTERM, then waitpid, so the server has exited and been reaped before the object is gone.
PrivateXServer::~PrivateXServer() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  ::waitpid(m_pid, nullptr, 0);
}

void PrivateXServer::Kill() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, nullptr, 0);
  // -1 makes the destructor skip a second signal and a wait on a process already reaped. m_display
  // is kept, so started() still returns true after Kill.
  m_pid = -1;
}

// command -v is a shell builtin, hence sh -c; exit status 0 means Xvfb is on PATH.
bool HaveXvfb() { return testsupport::runCommand({"sh", "-c", "command -v Xvfb"}).exitCode == 0; }

OwnDisplay::OwnDisplay() {
  // m_server is constructed before this body runs, so Xvfb is already up; the old $DISPLAY is
  // saved first so the destructor can restore it.
  if (const char *old = std::getenv("DISPLAY")) m_previous = old;
  // If Xvfb did not start, $DISPLAY is left as it was.
  if (m_server.started()) ::setenv("DISPLAY", m_server.display().c_str(), 1);
}

OwnDisplay::~OwnDisplay() {
  // Runs before m_server's destructor, so $DISPLAY stops naming the server before it is
  // terminated; a variable that was unset before is unset again.
  if (m_previous) ::setenv("DISPLAY", m_previous->c_str(), 1);
  else ::unsetenv("DISPLAY");
}

}  // namespace apptest
