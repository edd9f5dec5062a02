// Installation of the Avest crypto software from the vendor's kits: an
// elevated process (this one when elevated, else this executable started
// through the elevation prompt with the kit id alone) downloads the kit's
// archive from its own address into a folder it created inside the folder
// only administrators write, unpacks and seals it there, and opens the setup
// program through the shell once its code and every program beside it have
// passed the one verifier (pinned publisher). The user finishes in the
// vendor's wizard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/resources/lock.h"
#include "internal/sys/admin_dir.h"
#include "internal/sys/codesign.h"

namespace orvid::resources {

// "crypto-avtoken", "crypto-avbign"; other ids unchanged.
std::string actionForKit(const std::string& kit);
// %LOCALAPPDATA%\Orvid\avest-kits (the temporary folder's Orvid when unset):
// where earlier versions unpacked kits; a kit's folder left there is removed.
// A run now works in "avest-kit-<16 random hex>" of sys::AdminOnlyDir.
std::filesystem::path avestWorkDir();

// The elevated helper's start: the flag, then the kit id.
inline constexpr const char* kKitHelperFlag = "--orvid-kit-install";
// The kit id after the helper flag (normalised); nullopt without it.
std::optional<std::string> kitHelperArg(const std::vector<std::string>& args);
// The helper's whole work; its exit code (0: the wizard was started).
int RunKitHelper(const std::string& kit);

// Limits of a kit archive: the download and the unpacked tree.
inline constexpr std::uint64_t kKitMaxArchive = 256ull << 20;
inline constexpr std::uint32_t kKitMaxEntries = 4000;
inline constexpr std::uint64_t kKitMaxUnpacked = 1024ull << 20;

// Returns at once; the work runs in a background task under the workplace lock.
[[nodiscard]] base::Status StartCryptoKitInstall(const std::string& kit, ProgressFunc progress);
// The whole installation; the caller holds the workplace lock.
[[nodiscard]] base::Status installCryptoKitBody(const std::string& kit, const ProgressFunc& progress);

// The crypto vendor's own pins (build settings); never the agent's, so a
// build without them refuses every kit.
sys::CodeSignPolicy kitCodeSignPolicy();
// Another publisher whose files a kit carries, by its pins (build settings,
// empty by default: then its files are refused by name).
struct KitPublisher {
  std::string name;  // for the refusal: "Microsoft's", "the token driver vendor's"
  sys::CodeSignPolicy policy;
};
// Microsoft (its runtimes) and the token driver's vendor.
std::vector<KitPublisher> kitOtherPublishers();
// Every program, library and installer package under dir, verified like the
// setup (a package or patch by its own signature form); a file signed by
// another publisher passes by that publisher's pins; a file with no signature
// of its own passes when a catalogue (".cat") beside it, signed by one of the
// kit's publishers, lists it. The first refusal names its file.
[[nodiscard]] base::Result<std::vector<sys::VerifiedFile>> verifyKitCode(const std::filesystem::path& dir);
[[nodiscard]] base::Result<std::vector<sys::VerifiedFile>> verifyKitCode(const std::filesystem::path& dir,
                                                                         const std::vector<KitPublisher>& others);
// With Microsoft's pins alone.
[[nodiscard]] base::Result<std::vector<sys::VerifiedFile>> verifyKitCode(const std::filesystem::path& dir,
                                                                         const sys::CodeSignPolicy& microsoft);
// When the last kit wizard was started (zero: never in this process).
base::MonoTime lastKitLaunchAt();

using DownloadProgressFn = std::function<void(int percent, const std::string& message)>;
[[nodiscard]] base::Status downloadFileProgress(const std::string& url, const std::filesystem::path& dest,
                                                const DownloadProgressFn& progress);
// The percent and message of a download after `got` bytes (`length` 0: unknown).
std::pair<int, std::string> downloadPercent(std::uint64_t got, std::uint64_t length);
// Refuses the whole archive before writing when an entry name is unsafe.
[[nodiscard]] base::Status unzipFile(const std::filesystem::path& archive, const std::filesystem::path& dest);
[[nodiscard]] base::Result<std::filesystem::path> findSetupExe(const std::filesystem::path& dir,
                                                               const std::string& hint);

#ifdef ORVID_TEST_BUILD
namespace testing {
// Replaces the kit download (nullptr: downloadFileProgress).
void SetKitFetcher(std::function<base::Status(const std::string& url, const std::filesystem::path& dest,
                                              const DownloadProgressFn& progress)> fn);
// Replaces the seal of the unpacked folder (nullptr: sys::SealDirReadOnly).
void SetKitSealer(std::function<base::Result<sys::SealedDir>(const std::filesystem::path& dir)> fn);
// Replaces whether this process counts as elevated (nullopt: the token).
void OverrideKitElevated(std::optional<bool> elevated);
void ResetKitCoolDown();
// Closes what the last run holds open.
void ReleaseKitHolds();
}  // namespace testing
#endif

}  // namespace orvid::resources
