// Small X11 helpers for tests of the real program: find its window, ask it to close as a window
// manager would, and take a screenshot of the whole screen.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace apptest {

// The visible top-level window whose WM_CLASS names `className`; 0 when none (yet).
unsigned long FindVisibleWindow(const std::string &className);

// Sends WM_DELETE_WINDOW to `window`, like a click on the close button. True when sent.
bool RequestWindowClose(unsigned long window);

// Width and height of the default screen; 0, 0 without a display.
std::pair<int, int> ScreenSize();

// Writes the root window of $DISPLAY as a PNG file. True when written.
bool SaveScreenshot(const std::filesystem::path &png);

}  // namespace apptest
