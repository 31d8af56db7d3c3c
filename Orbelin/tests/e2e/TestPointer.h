// The pointer of the test's X server, moved and clicked through its test
// extension as a user would. (Apart, as X11's headers define names such as
// None that other headers use.)
#pragma once

struct _XDisplay;

namespace orbelin::e2e {

class TestPointer {
 public:
  TestPointer();
  void moveTo(int x, int y);
  void button(bool pressed);  // the first button

 private:
  _XDisplay* display_;
};

}  // namespace orbelin::e2e
