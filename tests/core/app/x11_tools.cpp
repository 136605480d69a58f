#include "x11_tools.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "support/run_command.h"

namespace apptest {

namespace {

struct DisplayCloser {
  void operator()(Display *d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

}  // namespace

unsigned long FindVisibleWindow(const std::string &className) {
  auto result = testsupport::runCommand({"xdotool", "search", "--onlyvisible", "--class", className});
  if (result.exitCode != 0) return 0;
  unsigned long id = 0;
  std::sscanf(result.out.c_str(), "%lu", &id);
  return id;
}

unsigned long WaitForVisibleWindow(const std::string &className, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (unsigned long window = FindVisibleWindow(className)) return window;
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool PressKeys(unsigned long window, const std::string &keys) {
  return testsupport::runCommand({"xdotool", "windowfocus", "--sync", std::to_string(window), "key", keys}).exitCode ==
         0;
}

bool RequestWindowClose(unsigned long window) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  bool sent = XSendEvent(display.get(), window, False, NoEventMask, &event) != 0;
  XFlush(display.get());
  return sent;
}

std::pair<int, int> ScreenSize() {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return {0, 0};
  return {DisplayWidth(display.get(), DefaultScreen(display.get())),
          DisplayHeight(display.get(), DefaultScreen(display.get()))};
}

bool SaveScreenshot(const std::filesystem::path &png) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return false;
  Window root = DefaultRootWindow(display.get());
  XWindowAttributes attributes;
  XGetWindowAttributes(display.get(), root, &attributes);
  XImage *image = XGetImage(display.get(), root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return false;
  auto destroyImage = [](XImage *i) { XDestroyImage(i); };
  std::unique_ptr<XImage, decltype(destroyImage)> owned(image, destroyImage);
  FILE *file = std::fopen(png.c_str(), "wb");
  if (!file) return false;
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(writer);
  if (setjmp(png_jmpbuf(writer))) {
    png_destroy_write_struct(&writer, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(writer, file);
  png_set_IHDR(writer, info, attributes.width, attributes.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(writer, info);
  std::vector<png_byte> row(static_cast<size_t>(attributes.width) * 3);
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      row[x * 3] = static_cast<png_byte>((pixel & image->red_mask) >> 16);
      row[x * 3 + 1] = static_cast<png_byte>((pixel & image->green_mask) >> 8);
      row[x * 3 + 2] = static_cast<png_byte>(pixel & image->blue_mask);
    }
    png_write_row(writer, row.data());
  }
  png_write_end(writer, nullptr);
  png_destroy_write_struct(&writer, &info);
  std::fclose(file);
  return true;
}

}  // namespace apptest
