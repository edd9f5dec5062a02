// The remote-support readiness checklist: seven steps built from one snapshot.
//
// The application fills the snapshot from the private copy's detection, the
// pipeline's last run and the security summary; this package only turns it
// into steps, so the heartbeat, the jobs and the status window show one list.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvid::prep {

struct Input {
  bool AgentOnline = false;
  bool Paired = false;
  std::string AgentVersion;
  bool RDInstalled = false;
  bool RDRunning = false;
  std::string RDID;
  bool RDIDValid = false;
  std::string RDVersion;
  std::string RDStatus;
  bool RDReady = false;
  bool OutboundOK = false;
  bool NeedsUpgrade = false;
  bool IsAdmin = false;
  std::string LastError;
  bool SetupRunning = false;
  std::string SetupError;
  std::string ServerError;
  // What keeps the copy from serving at all (another RustDesk, the copy's
  // files in the user's own folders), in plain words; empty when nothing.
  std::string Blocker;
  // The copy answers under an ID of its own after the platform's was seeded:
  // the ghost text; empty when none.
  std::string GhostID;
  // The copy names a rendezvous server that is not the service's: the host
  // as named ("" for none named); empty with ForeignHostSet false when ours.
  bool ForeignHostSet = false;
  std::string ForeignHost;
  // The access-mode settings wait for the copy's restart: why, in the user's
  // words; empty when they are written.
  std::string SecurityWaits;
};

struct Step {
  std::string ID;
  std::string Label;
  std::string Status;  // done, running, pending, failed
  std::string Error;
};

struct Checklist {
  std::vector<Step> Steps;
  std::string UpdatedAt;  // RFC 3339 UTC, whole seconds
};

// public_host names the site where the binding is confirmed.
Checklist Build(const Input& in, const std::string& public_host);

// {"steps": [{id, label, status[, error]}...], "updated_at": ...}
nlohmann::json ToReport(const Checklist& c);

}  // namespace orvid::prep
