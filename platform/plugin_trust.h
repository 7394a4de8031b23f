// Whether code may be loaded from a plug-in folder or file. A plug-in runs
// with the user's rights, so it may only come from where nobody else can put
// or change one: a folder named by an absolute path, and a folder and file
// that belong to the user (or to root) and that neither the group nor others
// may write.
//
// Qt-free; the plug-in hosts call it before they load anything, and the
// window and huetrim-cli tell the user what was skipped and why.
#pragma once

#include <string>

namespace huetrim {

enum class TrustProblem {
  None,
  Relative,          // the folder is not an absolute path
  WritableByOthers,  // the group or other users may write it
  ForeignOwner,      // it belongs to another user (not the user, not root)
  NotRegular,        // a plug-in that is not a regular file
};

struct TrustVerdict {
  TrustProblem problem = TrustProblem::None;
  std::string path;    // the folder or file the problem was found on
  unsigned mode = 0;   // its permission bits
  unsigned owner = 0;  // its owner's user id

  explicit operator bool() const noexcept { return problem == TrustProblem::None; }
};

// A folder to search for plug-ins. A folder that does not exist passes: it
// holds nothing to load.
TrustVerdict CheckPluginFolder(const std::string& folder);

// A plug-in file about to be loaded: the file its path leads to (symbolic
// links followed) and the folder that file really lies in.
TrustVerdict CheckPluginFile(const std::string& path);

// One English line for huetrim-cli: "/opt/p: writable by other users (mode 0777)".
std::string TrustProblemText(const TrustVerdict& verdict);

}  // namespace huetrim
