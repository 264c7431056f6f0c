#pragma once

// Common root of the runtime library's polymorphic classes.
class xObject {
 public:
  xObject() = default;
  virtual ~xObject() = default;
  xObject(const xObject&) = default;
  xObject& operator=(const xObject&) = default;
};

// Holds the one process-wide instance of T, built on first use and destroyed
// at exit in the reverse order of construction.
template <class T>
class xSingleInstance {
 public:
  static T& Instance() {
    static T instance;
    return instance;
  }
};
