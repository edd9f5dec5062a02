/*
 * Condenses a readiness report into short issues and builds the summary of the live resources from
 * them. CompactStatus filters the steps and takes its texts from shortLabel and shortDetail;
 * joinIssueLabels turns the result into one line, and CompactIssueJSON into an object for the
 * summary.
 */
#include "internal/resources/compact.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/utf.h"

namespace orvid::resources {

// Fixed ids get a short label; another step keeps its own label, or shows its id when that is
// empty.
std::string shortLabel(const PrepStep& s) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"pcm", "AvPCM"},     {"plugin", "Плагин"},           {"sos_uc", "СОС"},
      {"appinit", "AppInit"}, {"browser", "IE mode"},      {"secure_boot", "Secure Boot"},
      {"require_signed", "RequireSigned"}, {"secure_protocols", "TLS"},
  };
  for (const auto& [id, label] : kLabels) {
    if (s.ID == id) return label;
  }
  return s.Label.empty() ? s.ID : s.Label;
}

std::string shortDetail(std::string_view detail, std::size_t n) {
  std::string_view d = base::TrimSpace(detail);
  if (d.size() <= n) return std::string(d);
  // The ellipsis comes on top of n: with n = 40 the result can reach 43 bytes, as "…" takes three
  // in UTF-8.
  return std::string(base::CutUtf8Prefix(d, n)) + "…";
}

std::vector<CompactIssue> CompactStatus(const PrepReport& r) {
  std::vector<CompactIssue> out;
  for (const auto& s : r.Steps) {
    if (s.ID == "os" || s.ID == "cert" || s.ID == "crypto" || s.ID == "manual") continue;
    // After the skip above this concerns sos_uc and browser, which are mentioned only when
    // something is wrong.
    if (commonStepIDs().contains(s.ID) && s.Status == "done") continue;
    // The protocol step yields an entry whatever its status and keeps its detail even when done; a
    // pending one therefore counts as not ok.
    if (s.ID == "secure_protocols") {
      out.push_back({s.ID, s.Status == "done", "TLS", shortDetail(s.Detail, 48)});
      continue;
    }
    if (s.Status == "done") {
      out.push_back({s.ID, true, shortLabel(s), ""});
    } else if (s.Status == "warn" || s.Status == "failed") {
      // Statuses other than done, warn and failed, such as pending, give no issue: an unmeasured
      // step is not reported as a fault.
      out.push_back({s.ID, false, shortLabel(s), shortDetail(s.Detail, 40)});
    }
  }
  return out;
}

std::string joinIssueLabels(const std::vector<CompactIssue>& issues) {
  std::vector<std::string> labels;
  for (const auto& i : issues) {
    if (!i.OK) labels.push_back(i.Label);
  }
  return labels.empty() ? std::string("ок") : base::Join(labels, ", ");
}

nlohmann::json CompactIssueJSON(const CompactIssue& i) {
  nlohmann::json j{{"id", i.ID}, {"ok", i.OK}, {"label", i.Label}};
  if (!i.Detail.empty()) j["detail"] = i.Detail;
  return j;
}

nlohmann::json ResourcesPrepSummaryFrom(const MachineFacts& facts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& spec : LiveSpecs()) {
    PrepReport r = Eval(spec.ID, facts);
    // Stays null until the first issue arrives, so a resource without issues sends null and not an
    // empty array.
    nlohmann::json issues = nullptr;
    for (const auto& i : CompactStatus(r)) {
      if (issues.is_null()) issues = nlohmann::json::array();
      issues.push_back(CompactIssueJSON(i));
    }
    // nlohmann's objects keep their keys sorted, which is the order wanted.
    list.push_back(nlohmann::json{
        {"id", spec.ID}, {"issues", std::move(issues)}, {"ready", r.Ready}, {"status", r.Status}, {"title", spec.Title}});
  }
  return list;
}

nlohmann::json ResourcesPrepSummary() { return ResourcesPrepSummaryFrom(SnapshotFacts()); }

}  // namespace orvid::resources
