// Folders that a privileged process shares with ordinary users: locked to
// SYSTEM and Administrators, users may add files and read; and reads that
// refuse links planted by someone else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "internal/base/error.h"

namespace orvid::sys {

// Error kind of a file or folder that is a reparse point (symbolic link,
// junction) or a file with more than one hard link.
inline constexpr std::string_view kNotPlainFile = "not_plain_file";

// Creates the folder when missing and sets its owner to Administrators and a
// protected ACL: SYSTEM and Administrators full control, users may list it,
// create files in it and read files (no folders, no deleting others'); a
// file's creator has full control of it. A folder made here gets that
// security as it is created. What is found under the name and is not a
// folder owned by Administrators or SYSTEM (a user's folder, a file, a
// junction) is never taken over: rights granted to a handle its owner holds
// open would survive any change of owner or ACL. It is moved aside, through
// the handle that inspected it, and the folder is made anew; when it cannot
// be moved the call fails and nothing is made or written there. What refuses
// administrators the rights to change its ACL is someone else's too: it is
// opened only to be moved and set aside the same way. The folder
// is opened without following a reparse point and its security is set on
// that handle; the name is checked to still lead to the same folder
// afterwards. Lock the parent before the child: once a folder is locked
// nobody but administrators can rename or replace what is in it.
// The stand-in creates the folder with mode 0755 and takes a folder of
// another uid (nor root) for someone else's.
[[nodiscard]] base::Status LockDownSharedFolder(const std::filesystem::path& dir);
// The same for a folder only SYSTEM and Administrators may use at all
// (stand-in: mode 0700).
[[nodiscard]] base::Status LockDownAdminFolder(const std::filesystem::path& dir);
// The same for the folder that holds the shared and the administrators'
// folders (%ProgramData%\Orvid): users may list and read it but create
// nothing in it, so no one can put an entry under a name that an elevated
// step makes later and keep it open (stand-in: mode 0755).
[[nodiscard]] base::Status LockDownMachineFolder(const std::filesystem::path& dir);

// The steps of LockDownSharedFolder, so that its decisions can be shown
// with the answers Windows would give.
namespace securedir {
enum class Access { kShared, kAdminOnly, kMachineRoot };
struct DirInfo {
  bool reparse = false;
  bool is_dir = false;
  std::uint64_t volume = 0;
  std::uint64_t id = 0;
  // Owned by Administrators or SYSTEM.
  bool trusted_owner = false;
};
class Ops {
 public:
  virtual ~Ops() = default;
  // CreateDirectory with the folder's final security from the start; true
  // when this call made it, false when something was there already.
  [[nodiscard]] virtual base::Result<bool> Create(const std::filesystem::path& dir, Access access) = 0;
  // Opens the name itself, a reparse point included (never its target),
  // with the rights to set its owner and ACL.
  [[nodiscard]] virtual base::Result<int> Open(const std::filesystem::path& dir) = 0;
  // The same name opened only to be moved (DELETE): what a user made with an
  // ACL that shuts administrators out still grants it, through the parent's
  // delete-child right. Info of such a handle reports an owner not trusted.
  [[nodiscard]] virtual base::Result<int> OpenToMove(const std::filesystem::path& dir) = 0;
  [[nodiscard]] virtual base::Result<DirInfo> Info(int handle) = 0;
  // Owner and protected ACL, set through the handle.
  [[nodiscard]] virtual base::Status Lock(int handle, Access access) = 0;
  // Renames the object the handle holds (not what the name leads to by
  // now) to `to`, in the same parent folder.
  [[nodiscard]] virtual base::Status MoveAside(int handle, const std::filesystem::path& to) = 0;
  virtual void Close(int handle) = 0;
};
[[nodiscard]] base::Status LockWith(Ops& ops, const std::filesystem::path& dir, Access access = Access::kShared);
Ops& PlatformOps();
}  // namespace securedir

#ifdef ORVID_TEST_BUILD
namespace testing {
// Replaces the platform's steps (nullptr: the real ones).
void SetSecureDirOps(securedir::Ops* ops);
}  // namespace testing
#endif

// Reads at most max_bytes of a file that is neither a reparse point nor
// hard-linked elsewhere (kNotPlainFile otherwise; kNotFound when missing).
[[nodiscard]] base::Result<std::string> ReadPlainFile(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace orvid::sys
