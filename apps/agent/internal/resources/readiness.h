// Readiness of one resource: a report of steps (five common steps about the
// machine, one per requirement of the resource, and the manual), each with a
// status word, a short Russian detail and the actions the user can start.
// Evaluation only reads facts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/resources/catalog.h"
#include "internal/resources/facts.h"

namespace orvid::resources {

// An action the user can start on a step (a workplace action id and its button text).
struct PrepAction {
  std::string ID;
  std::string Label;
  bool operator==(const PrepAction&) const = default;
};

// Step statuses: "done", "warn", "failed", "pending".
struct PrepStep {
  std::string ID;
  std::string Label;
  std::string Status;
  std::string Detail;
  std::vector<PrepAction> Actions;
};

// Report statuses: "ok", "warn", "bad", "pending".
struct PrepReport {
  std::string ID;
  std::string Title;
  bool Ready = false;
  std::string Status;
  bool Stub = false;
  std::vector<PrepStep> Steps;
};

struct Requirement {
  std::string ID;        // becomes the step id
  std::string Fact;      // selects the rule of evaluation
  std::string Severity;  // "block" or "info"
  std::string Scope;     // "resource"
  std::string Label;
  std::vector<PrepAction> Actions;  // the step's default actions
  std::uint32_t SecureProtocolsWant = 0;
};

std::vector<Requirement> RequirementsFor(const Spec& spec);
PrepStep EvalRequirement(const Requirement& req, const MachineFacts& facts, const Spec& spec);
// The browser step judges the IE-mode policies for the resource's own hosts.
std::vector<PrepStep> CommonStepsFromFacts(const MachineFacts& facts, std::string_view resource_id = "eschf");
bool computeReady(const std::vector<PrepStep>& steps, const std::vector<Requirement>& reqs);
std::string aggregatePrepStatus(const std::vector<PrepStep>& steps);

PrepReport Eval(std::string_view id, const MachineFacts& facts);
// Eval against SnapshotFacts().
PrepReport CheckReadiness(std::string_view id);
// Through the readiness cache: an entry younger than 15 s (fresh) or 45 s is
// returned unchanged, else CheckReadiness runs and is stored.
PrepReport CheckReadinessCached(std::string_view id, bool fresh);
// For the status window's thread, which must not wait for a collection: the
// cached report whatever its age, else an evaluation of the stored facts,
// else a report whose steps are "pending" while the facts are first measured.
// When the cached report is older than CheckReadinessCached would accept, one
// background task refreshes it; refreshed (when set) is called on that task
// once it has stored the new report, also when this call found it running.
PrepReport CheckReadinessForView(std::string_view id, bool fresh, std::function<void()> refreshed = {});
// = InvalidateFactStore: every workplace action calls it when it returns.
void InvalidateReadinessCache();

}  // namespace orvid::resources
