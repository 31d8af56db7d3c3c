// The process-wide objects of the library. Each is built on the first call
// of Instance() (the start-up unit calls them in order while the library
// loads) and never destroyed: a device-monitor thread of the SAF library may
// still call in while the process exits.
#pragma once

template <class T>
class Singleton {
 public:
  static T &Instance() {
    static T *const obj = new T();
    return *obj;
  }
};
