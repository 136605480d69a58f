// Small X11 helpers for tests of the real program: find its window, ask it to close as a window
// manager would, and take a screenshot of the whole screen.
#pragma once

#include <chrono>
#include <filesystem>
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

}  // namespace apptest
