// Files that an elevated process writes and then runs or hands to a tool
// (a script for cmd, a task definition for schtasks, a staged executable)
// live in a folder that only SYSTEM and Administrators can write, under a
// name nobody could have planted, and are deleted after use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::sys {

// %ProgramData%\Orvid\staging: created when missing, owned by Administrators
// with a protected ACL of SYSTEM and Administrators alone, in a machine
// folder where users create nothing (LockDownMachineFolder). What someone
// else put under the name before (and keeps open, so it cannot be set aside)
// blocks nothing: the folder is then "staging-<16 random hex>", made anew.
// A parent that is a reparse point is refused (kNotPlainFile). The stand-in
// makes it under the stand-in's ProgramData with mode 0700 and refuses a
// symbolic link.
[[nodiscard]] base::Result<std::filesystem::path> AdminOnlyDir();
namespace detail {
// AdminOnlyDir in the machine folder parent.
[[nodiscard]] base::Result<std::filesystem::path> AdminOnlyDirIn(const std::filesystem::path& parent);
}  // namespace detail

// A new file "<stem>-<16 random hex><ext>" in dir holding data (created, never
// reopened: WriteFileNew); its path.
[[nodiscard]] base::Result<std::filesystem::path> WriteNewFileIn(const std::filesystem::path& dir,
                                                               std::string_view stem, std::string_view ext,
                                                               std::string_view data, int mode = 0600);

// What SealDirReadOnly leaves: the folder and everything in it kept open
// without write or delete sharing while hold lives.
struct SealedDir {
  std::shared_ptr<void> hold;
  std::size_t entries = 0;  // files and folders below dir
  std::filesystem::path dir;
};

// For a folder the unelevated user filled and an elevated program then runs
// from: a protected ACL of SYSTEM and Administrators full control and OWNER
// RIGHTS read and execute, on the folder and all it holds. OWNER RIGHTS takes
// the owner's implicit WRITE_DAC away, so the user can neither add, change,
// remove nor re-permit anything; administrators still write there. Every entry
// is then opened without following a reparse point (one is refused,
// kNotPlainFile) and must carry the sealed ACL, and is held open with read
// sharing only: a handle someone opened for writing before the seal fails it,
// and none can be opened after it.
// The stand-in sets mode 0555 on the folders and takes the write bits off the
// files; a symbolic link is refused. It cannot hold anything.
[[nodiscard]] base::Result<SealedDir> SealDirReadOnly(const std::filesystem::path& dir);

// Checks a seal again just before its folder is used: the same entries are
// there (none added, removed or made a link since) and each still carries the
// sealed ACL, read through the handles the seal holds. Whoever kept a right
// from before the seal could have changed either.
[[nodiscard]] base::Status RecheckSealed(const SealedDir& sealed);

#ifdef ORVID_TEST_BUILD
namespace testing {
// Answers RecheckSealed's ACL read for each entry in place of the system:
// the reason it is no longer sealed, or empty (nullptr: the real read).
void SetSealedAclProbe(std::function<std::string(const std::filesystem::path& entry)> fn);
}  // namespace testing
#endif

}  // namespace orvid::sys
