/*
 * Sends synthetic pointer motion and first-button presses through the XTest extension on GDK's
 * default X display. Each event is flushed so it reaches the server at once.
 */
#include "TestPointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace orbelin::e2e {

TestPointer::TestPointer() : display_(gdk_x11_display_get_xdisplay(gdk_display_get_default())) {}

void TestPointer::moveTo(int x, int y) {
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XFlush(display_);
}

void TestPointer::button(bool pressed) {
  XTestFakeButtonEvent(display_, 1, pressed, CurrentTime);
  XFlush(display_);
}

}  // namespace orbelin::e2e
