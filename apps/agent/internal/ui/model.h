// The status window's content: a flat list of view lines rebuilt from the
// application's state on every refresh, then laid out and painted top-down.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvid::ui {

// The notice of a chat message that did not go: shown under the chat box.
inline constexpr std::string_view kChatNoticePrefix = "Чат: ";

struct statusViewLine {
  std::string Kind;
  std::string Text;
  std::string Status;
  bool Expanded = false;
  std::string ResourceID;
  bool CanOpen = false;
  bool CanConfigure = false;
  int Progress = 0;
  std::string Actions;
  bool Checked = false;
};

// Every field but Progress: a percent alone does not repaint.
bool statusLinesEqual(const std::vector<statusViewLine>& a, const std::vector<statusViewLine>& b);

struct stepActionPair {
  std::string id;
  std::string label;
  bool operator==(const stepActionPair&) const = default;
};

std::string encodeStepActions(const std::vector<stepActionPair>& pairs);
std::vector<stepActionPair> parseStepActions(std::string_view text);
std::string stepStatusRU(const std::string& state);

// What the model reads of the other subsystems, in its own terms, so that a
// subsystem's reader changes only the function that fills these.
struct CheckStep {  // one line of the remote-support checklist
  std::string Label, Status, Error;
};
struct ResourceSpec {
  std::string ID, Title;
  bool Stub = false;
};
struct CompactIssue {
  std::string ID;
  bool OK = false;
  std::string Label, Detail;
};
struct ResourceReport {
  std::string ID, Title;
  bool Ready = false;
  std::string Status;
  std::vector<CompactIssue> Issues;  // the compact status of the report
};
struct WorkplaceProgress {
  bool Busy = false;
  std::string Kit, Action;
  int Percent = 0;
  std::string Stage, Message;
};
struct InstallView {
  bool Portable = false, ServiceOK = false, ServiceRunning = false, FromProgramFiles = false,
       NeedsInstallCTA = false;
  std::string ModeTitle, ModeDetail, ModeLevel;
};
struct WalletView {
  std::string Balance, Rate, Display, Source;
  int Minutes = 0;
  bool Billing = false, LimitHit = false, TariffOK = false;
};
struct ChatLine {
  std::string Body;
  bool Mine = false;
};

// The snapshot copied under the App's lock once, plus readers that take
// their own locks or caches; the model calls each reader only when a line
// needs it (a collapsed block reads nothing of its content).
struct ModelSource {
  std::string host;
  bool online = false;
  std::string notice;
  bool bound = false;
  std::string displayName, userType, orgName;
  bool pairing = false;
  std::string siteDomain;  // the service's web-site domain in the tips

  std::function<bool(const std::string&)> blockExpanded;
  std::function<bool(const std::string&)> resourceExpanded;
  std::function<std::vector<CheckStep>()> checklist;
  std::function<bool()> elevated;
  std::function<InstallView(bool elevated)> installStatus;
  std::function<bool()> needsReboot;
  std::function<std::string()> rebootText;
  std::function<bool()> autoUpdateCRL;
  std::function<std::vector<ResourceSpec>()> catalog;
  std::function<ResourceReport(const std::string& id, bool fresh)> readiness;
  std::function<WorkplaceProgress()> progress;
  std::function<std::string(const std::string& kit)> kitLabel;
  std::function<std::vector<ChatLine>()> chat;
  std::function<WalletView()> wallet;
};

std::vector<statusViewLine> BuildStatusModel(const ModelSource& src);

// The wallet's meta text; empty when no line applies.
std::string WalletText(const WalletView& w);

}  // namespace orvid::ui
