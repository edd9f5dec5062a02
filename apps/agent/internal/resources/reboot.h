// The reboot prompt: the crypto software's stamp (the Schannel one belongs to
// the protocols), the question shown while a stamp is newer than the last
// start of Windows, and the restart and cancel commands.
//
// "Later" cancels a restart only when this agent scheduled it: a restart that
// an administrator or another program scheduled is none of its business.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orvid::resources {

// %ProgramData%\Orvid\avest\pending.reboot; nullopt when ProgramData is empty.
std::optional<std::filesystem::path> cryptoRebootStampPath();
void NoteCryptoRebootNeeded();
void ClearCryptoRebootNeeded();
bool CryptoNeedsReboot();
bool NeedsRebootPrompt();
std::string RebootPromptText();

// Schedules the restart (delay clamped to 0..600 s) and waits for shutdown's
// answer; on failure the stamps stay and the error says why.
[[nodiscard]] base::Status RequestSystemReboot(int delaySeconds);
// The user's "later": recorded in the user's own folder (a stamp of another
// account stays, but no longer asks this user), stamps removed where allowed.
// Never waits.
void DismissRebootQuestion();
// DismissRebootQuestion, then CancelPendingReboot (which waits for shutdown).
void DismissRebootPrompt();
// Cancels the restart this agent scheduled; nothing when it scheduled none.
void CancelPendingReboot();
bool RebootScheduledByUs();

#ifdef ORVID_TEST_BUILD
namespace testing {
// Replaces starting shutdown: gets its arguments, gives its exit code or an
// error (nullptr: the real command).
void SetShutdownRunner(std::function<base::Result<int>(const std::vector<std::string>&)> fn);
void ResetRebootState();
}  // namespace testing
#endif

}  // namespace orvid::resources
