/*
 * Wraps dlopen, dlsym and dlclose around one handle with a single owner. A failed load leaves the
 * handle null, which symbol() and reset() accept. A move leaves its source null, so no handle is
 * closed twice; addresses from symbol() must not be used after reset().
 */
#include "platform/library.h"

#include <dlfcn.h>

#include <utility>

namespace huetrim {

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary SharedLibrary::open(const std::string& path, std::string* error) {
  SharedLibrary library;
  // Clears any older error, so that the message read below belongs to this load.
  dlerror();
  // A path without a slash would make dlopen search the system's library
  // folders; the caller names a file, so make it a path.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  library.handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle_ == nullptr && error != nullptr) {
    const char* message = dlerror();
    *error = message != nullptr ? message : "cannot load " + path;
  }
  return library;
}

SharedLibrary SharedLibrary::openSystem(const char* soname) {
  SharedLibrary library;
  // The name is passed unchanged: without a slash, dlopen searches the system's folders.
  library.handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  return library;
}

void* SharedLibrary::symbol(const char* name) const noexcept {
  if (handle_ == nullptr) {
    return nullptr;
  }
  return dlsym(handle_, name);
}

void SharedLibrary::reset() noexcept {
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

}  // namespace huetrim
