// A codec library that a plug-in opens with dlopen when it first needs it,
// not when the program loads the plug-in: the program loads every plug-in at
// start, and a library with a long tail of dependencies (libarchive, libtiff)
// would cost every run, also the runs that never read its format.
//
// A plug-in lists the functions it calls in an X-macro and makes its table
// and the accessor Lib() with SPI_LAZY_LIBRARY:
//
//   #define MY_CALLS(X) X(lib_open) X(lib_close)
//   SPI_LAZY_LIBRARY(MyLib, "libfoo.so.1", MY_CALLS)
//
// Lib() opens the library on its first call (thread-safe, once); the plug-in
// checks Lib().loaded() at each entry point before anything calls
// Lib().lib_open(…). The library is opened by its soname, so it is found as
// the dynamic linker would find it for a plain link.
#pragma once

#include <dlfcn.h>

namespace spi {

class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname)
      : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)), complete_(handle_ != nullptr) {}
  ~LazyLibrary() { Close(); }
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // True when the library opened and had every function asked for.
  [[nodiscard]] bool loaded() const noexcept { return handle_ != nullptr; }

 protected:
  template <typename Function>
  void Bind(Function*& function, const char* name) {
    function = complete_ ? reinterpret_cast<Function*>(dlsym(handle_, name)) : nullptr;
    complete_ = complete_ && function != nullptr;
  }
  // After the last Bind: a library that lacks a function is not used.
  void Complete() {
    if (!complete_) {
      Close();
    }
  }

 private:
  void Close() {
    if (handle_ != nullptr) {
      dlclose(handle_);
      handle_ = nullptr;
    }
  }

  void* handle_;
  bool complete_;
};

}  // namespace spi

#define SPI_LAZY_POINTER(name) decltype(&::name) name = nullptr;
#define SPI_LAZY_BIND(name) Bind(name, #name);
#define SPI_LAZY_LIBRARY(Type, soname, CALLS) \
  struct Type : spi::LazyLibrary {            \
    Type() : LazyLibrary(soname) {            \
      CALLS(SPI_LAZY_BIND)                    \
      Complete();                             \
    }                                         \
    CALLS(SPI_LAZY_POINTER)                   \
  };                                          \
  const Type& Lib() {                         \
    static const Type library;                \
    return library;                           \
  }
