/*
 * Judges plug-in folders and files by their owner and write permissions. Both checks end in
 * CheckOwnerAndMode and return an empty verdict when they find no problem; otherwise the verdict
 * carries what TrustProblemText needs for its message. A path that cannot be examined also gives
 * an empty verdict, so that result does not prove the file exists.
 */
#include "platform/plugin_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace huetrim {
namespace {

TrustVerdict Problem(TrustProblem problem, const std::string& path, const struct stat& st) {
  TrustVerdict verdict;
  verdict.problem = problem;
  verdict.path = path;
  verdict.mode = static_cast<unsigned>(st.st_mode & 07777);
  verdict.owner = static_cast<unsigned>(st.st_uid);
  return verdict;
}

// Owner and write permissions of something already found by stat.
TrustVerdict CheckOwnerAndMode(const std::string& path, const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Problem(TrustProblem::ForeignOwner, path, st);
  }
  // Either bit is enough: mode 0775 has the group bit 0020 and is refused, 0755 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Problem(TrustProblem::WritableByOthers, path, st);
  }
  return {};
}

// With a null buffer realpath allocates the result with malloc, hence std::free as the deleter.
// Empty when the path cannot be resolved.
std::string RealPath(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

}  // namespace

TrustVerdict CheckPluginFolder(const std::string& folder) {
  // empty() must come first, as front() on an empty string is undefined.
  if (folder.empty() || folder.front() != '/') {
    TrustVerdict verdict;
    verdict.problem = TrustProblem::Relative;
    verdict.path = folder;
    return verdict;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return {};
  }
  return CheckOwnerAndMode(folder, st);
}

TrustVerdict CheckPluginFile(const std::string& path) {
  // Links are resolved first, so the checks see the target and the folder it really lies in; a
  // problem with the file itself still names the path as given. For /a/b/x.hrp the folder is
  // /a/b/.
  const std::string real = RealPath(path);
  struct stat st {};
  if (real.empty() || ::stat(real.c_str(), &st) != 0) {
    return {};  // nothing there: loading it fails by itself
  }
  if (!S_ISREG(st.st_mode)) {
    return Problem(TrustProblem::NotRegular, path, st);
  }
  TrustVerdict file = CheckOwnerAndMode(path, st);
  if (!file) {
    return file;
  }
  // A link in a trusted folder may lead into a folder that others write.
  const std::string folder = real.substr(0, real.find_last_of('/') + 1);
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) {
    return {};
  }
  return CheckOwnerAndMode(folder, dir);
}

std::string TrustProblemText(const TrustVerdict& verdict) {
  char mode[16];
  // Problem keeps only the bits in 07777, so its modes print as four octal digits, such as 0775.
  std::snprintf(mode, sizeof mode, "%04o", verdict.mode);
  switch (verdict.problem) {
    case TrustProblem::None:
      return {};
    case TrustProblem::Relative:
      return verdict.path + ": a relative folder is never searched for plug-ins";
    case TrustProblem::WritableByOthers:
      return verdict.path + ": writable by other users (mode " + mode + "), not loaded";
    case TrustProblem::ForeignOwner:
      return verdict.path + ": owned by another user (uid " + std::to_string(verdict.owner) + "), not loaded";
    case TrustProblem::NotRegular:
      return verdict.path + ": not a regular file, not loaded";
  }
  return {};
}

}  // namespace huetrim
