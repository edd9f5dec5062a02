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

base::Status StartHiddenBatch(const std::string& path) { return StartDetachedHidden("cmd.exe", {"/C", path}); }

}  // namespace orvid::winexec
