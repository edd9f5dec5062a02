#include "internal/winexec/winexec.h"

namespace orvid::winexec {

void Hide(sys::Command& command) {
  command.hidden = true;
  command.creation_flags |= sys::kCreateNoWindow;
}

base::Status StartDetachedHidden(const std::string& program, const std::vector<std::string>& args) {
  sys::Command cmd;
  cmd.program = program;
  cmd.args = args;
  Hide(cmd);
  auto p = sys::Start(cmd);
  if (!p) return base::Fail(p.error());
  return p->Release();
}

base::Status StartHiddenBatch(const std::string& path) {
  sys::Command cmd;
  cmd.program = sys::ToolCommand("cmd.exe").program;
  cmd.args = {"/C", path};
  // In its own folder: a batch that removes the caller's folder could not
  // while that folder is its working folder.
  cmd.workdir = std::filesystem::path(std::u8string(path.begin(), path.end())).parent_path();
  Hide(cmd);
  auto p = sys::Start(cmd);
  if (!p) return base::Fail(p.error());
  return p->Release();
}

}  // namespace orvid::winexec
