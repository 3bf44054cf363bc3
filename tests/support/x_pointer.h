#pragma once
// A real click on the X display with xdotool, the same under Xvfb and under XWayland. The
// pointer gets there by XTEST's relative motion: xdotool's absolute move is a warp, which an
// XWayland with no pointer of its own (a headless compositor's) cannot do.

namespace zembrol::testing {

// Moves the pointer to (x, y) of the screen and presses and releases button 1 there. False
// when the pointer did not get there (nothing is clicked then).
bool clickAt(int x, int y);

}  // namespace zembrol::testing
