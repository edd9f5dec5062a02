// A readiness report condensed to short issues (the status window's chips,
// configuration's "still missing" text) and the summary of all live
// resources that the heartbeat sends as resources_prep.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/resources/readiness.h"

namespace orvid::resources {

// JSON: {"id", "ok", "label", "detail" (left out when empty)}.
struct CompactIssue {
  std::string ID;
  bool OK = false;
  std::string Label;
  std::string Detail;
};

std::string shortLabel(const PrepStep& step);
// Trimmed; longer than n bytes: the longest beginning of whole UTF-8
// characters within n bytes, then "…".
std::string shortDetail(std::string_view detail, std::size_t n);
std::vector<CompactIssue> CompactStatus(const PrepReport& report);
// Labels of the issues that are not ok, joined with ", "; "ок" when none.
std::string joinIssueLabels(const std::vector<CompactIssue>& issues);

nlohmann::json CompactIssueJSON(const CompactIssue& issue);
// One object per live resource (eschf, fszn, mns) with the keys id, issues
// (null when empty), ready, status, title, all from one facts snapshot.
nlohmann::json ResourcesPrepSummaryFrom(const MachineFacts& facts);
nlohmann::json ResourcesPrepSummary();

}  // namespace orvid::resources
