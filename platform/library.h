// SharedLibrary: an owned handle of a shared library loaded at run time.
//
// Opens with dlopen(RTLD_NOW | RTLD_LOCAL), so that every symbol a library
// needs is resolved at load time and none of its symbols leak into the
// program's namespace; closes with dlclose when the owner goes. Move-only.
#pragma once

#include <string>

namespace huetrim {

class SharedLibrary {
 public:
  SharedLibrary() noexcept = default;
  ~SharedLibrary() { reset(); }

  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;

  // Loads the library at path. An empty result when it cannot be loaded;
  // error (when given) then receives the loader's message.
  static SharedLibrary open(const std::string& path, std::string* error = nullptr);

  // Loads a system library by its shared object name ("libisal.so.2"),
  // searched as the dynamic linker searches for the libraries a program is
  // linked with; for a library used only by some runs.
  static SharedLibrary openSystem(const char* soname);

  // The address of the exported symbol name; nullptr when the library does
  // not export it or nothing is loaded.
  [[nodiscard]] void* symbol(const char* name) const noexcept;

  // The symbol as a function pointer of type F.
  template <typename F>
  [[nodiscard]] F function(const char* name) const noexcept {
    return reinterpret_cast<F>(symbol(name));
  }

  [[nodiscard]] bool loaded() const noexcept { return handle_ != nullptr; }
  explicit operator bool() const noexcept { return loaded(); }

  // Unloads the library.
  void reset() noexcept;

 private:
  void* handle_ = nullptr;
};

}  // namespace huetrim
