/*
 * Checks the pairing store through real files in temporary folders. Sessions are saved and loaded
 * back, or file contents are written by hand and must load or be refused. The raw text on disk is
 * inspected as well, since a round trip alone would not show a secret stored in clear. Log lines
 * are captured to count how often damage is reported, and expiry is judged against a fixed time.
 */
#include "internal/pairing/pairing.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/rfc3339.h"
#include "internal/base/utf.h"
#include "internal/sys/dpapi.h"
#include "testing/helpers.h"
#include "testing/log_capture.h"

namespace orvid::pairing {
namespace {

namespace fs = std::filesystem;
using orvid::testing::ReadAll;
using orvid::testing::TempDir;
using orvid::testing::WriteAll;

TEST(PairingStore, RoundTripKeepsOffsetAndNeverWritesTheSecretInClear) {
  TempDir tmp;
  const fs::path dir = tmp / "Orvid";  // created by Save
  const Session s{"pair-1", "s3cr3t-pairing-value", "https://cabinet.example/bind/pair-1",
                  "2026-12-15T12:00:00+03:00"};
  ASSERT_TRUE(Save(dir, s));

  const std::string text = ReadAll(dir / "pairing.json");
  EXPECT_EQ(text.find("s3cr3t-pairing-value"), std::string::npos) << text;
  auto j = nlohmann::json::parse(text);
  EXPECT_TRUE(j["pairing_secret"].get<std::string>().starts_with(kProtectedPrefix));
  // field order, two-blank indent, the expiry exactly as the platform sent it
  EXPECT_TRUE(text.starts_with("{\n  \"pairing_id\": \"pair-1\",\n  \"pairing_secret\": ")) << text;
  EXPECT_LT(text.find("\"bind_url\""), text.find("\"expires_at\""));
  EXPECT_EQ(j["expires_at"], "2026-12-15T12:00:00+03:00");
  // The temporary file must be gone once Save succeeds, having been renamed into place.
  EXPECT_FALSE(fs::exists(dir / "pairing.json.tmp"));

  auto back = Load(dir);
  ASSERT_TRUE(back);
  // The comparison covers all four fields, so the secret must come back opened and the expiry with
  // its +03:00 offset intact.
  EXPECT_EQ(*back, s);

#ifndef _WIN32
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "pairing.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  ASSERT_TRUE(Clear(dir));
  EXPECT_FALSE(fs::exists(dir / "pairing.json"));
  EXPECT_FALSE(Load(dir));
  EXPECT_TRUE(Clear(dir)) << "a missing file is no error";
}

TEST(PairingStore, ClearSecretOfOlderAgentsIsRead) {
  TempDir tmp;
  WriteAll(tmp / "pairing.json",
           R"({"pairing_id":"p1","pairing_secret":"plain-old","bind_url":"https://x.example/b","expires_at":""})");
  // The stored secret lacks the protected prefix, so it must come back unchanged and not be
  // refused for failing to unprotect.
  auto s = Load(tmp.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->PairingSecret, "plain-old");
  EXPECT_EQ(s->ExpiresAt, "");
}

TEST(PairingStore, UnusableFilesAreNotLoaded) {
  // The entries stop loading at different steps: the first three are no JSON object, the next four
  // have a blank or non-string ID or secret, and the last two carry the prefix but can't be
  // opened.
  const char* cases[] = {
      "",
      "not json",
      "[1,2]",
      R"({"pairing_id":"p1","pairing_secret":""})",
      R"({"pairing_id":"p1","pairing_secret":"   "})",
      R"({"pairing_id":" ","pairing_secret":"s"})",
      R"({"pairing_id":7,"pairing_secret":"s"})",
      R"({"pairing_id":"p1","pairing_secret":"dpapi:!!notbase64"})",
      R"({"pairing_id":"p1","pairing_secret":"dpapi:aGVsbG8="})",  // not a protected blob
  };
  for (const char* c : cases) {
    // A new folder for each case keeps one case's file from affecting the next.
    TempDir tmp;
    WriteAll(tmp / "pairing.json", c);
    EXPECT_FALSE(Load(tmp.path())) << c;
  }
  TempDir empty;
  EXPECT_FALSE(Load(empty.path()));
}

// A file far larger than any pairing is not read whole, however valid its
// start: it counts as damaged, logged once a minute, and the next pairing's
// save replaces it.
TEST(PairingStore, OversizedFileIsDamagedAndReplacedByTheNextSave) {
  orvid::testing::LogCapture log;
  TempDir tmp;
  const fs::path file = tmp / "pairing.json";
  // The JSON is complete and blanks after it are legal, so the size is the only reason to refuse
  // it: 65536 blanks plus the object exceed the limit of 65536 bytes.
  WriteAll(file, R"({"pairing_id":"p1","pairing_secret":"s1"})" + std::string(64 * 1024, ' '));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Load(tmp.path()));
  const std::string line = "damaged file " + base::PathU8(file) + ": larger than 65536 bytes";
  // Three loads must leave one line in the log; the other two are held back and counted.
  EXPECT_EQ(log.Count(line), 1) << log.Text();
  WriteAll(file, "{");
  log.NextMinute();
  EXPECT_FALSE(Load(tmp.path()));
  // The first report of the next minute brings the held-back count along: 3 loads less the 1
  // logged gives "2 more dropped", although the file is now damaged in another way.
  EXPECT_EQ(log.Count("damaged file " + base::PathU8(file) + ": not a JSON object (2 more dropped"), 1) << log.Text();
  ASSERT_TRUE(Save(tmp.path(), Session{"p2", "s2", "https://b", ""}));
  auto s = Load(tmp.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->PairingID, "p2");
  EXPECT_EQ(s->PairingSecret, "s2");
}

TEST(PairingStore, Validity) {
  // The time is fixed and passed to Valid, so the cases don't depend on the clock of the machine.
  // With the +03:00 offset, 11:59:59 is 08:59:59 UTC and already past, while 12:00:01 is one
  // second ahead.
  const auto now = *base::ParseRFC3339("2026-12-15T09:00:00Z");
  struct Case {
    const char* expires;
    bool valid;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"2026-12-15T09:00:01Z", true},
      {"2026-12-15T12:00:01+03:00", true},  // 09:00:01 UTC
      {"2026-12-15T11:59:59+03:00", false},
      {"2026-12-15T09:00:00Z", false},  // at the expiry it is over
      {" 2026-12-15T10:00:00Z", false},
      {"2026-12-15T10:00:00Z ", false},
      {"tomorrow", false},
      {"2026-13-01T00:00:00Z", false},
      {"1734253200", false},
  };
  // The ID, secret and link are mere filler here, since Valid looks at the expiry alone.
  for (const auto& c : cases) EXPECT_EQ(Valid(Session{"p", "s", "", c.expires}, now), c.valid) << c.expires;
}

}  // namespace
}  // namespace orvid::pairing
