/*
 * Runs the download against transports built in memory and checks what it reports, what it writes
 * and what it leaves behind after a failure. Body plays the server by calling on_head and then
 * on_chunk, Recorder keeps the progress reports, and DownloadTest gives each test an empty folder
 * of its own. The release tests pass small files or signed fixtures to VerifyRelease to pin the
 * order of its checks: digest, signature, file version. The signature check they install is shared
 * by the test program, so each such test ends by installing nullptr, which brings the real check
 * back.
 */
#include "internal/selfupdate/download.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/sys/crypto.h"
#include "internal/sys/files.h"
#include "testing/helpers.h"

namespace orvid::selfupdate {
namespace {

namespace fs = std::filesystem;

struct Report {
  int pct;
  std::string msg;
};

// The function from fn() keeps a pointer to this Recorder, so the Recorder must outlive the
// download it is passed to.
struct Recorder {
  std::vector<Report> got;
  ProgressFunc fn() {
    return [this](const std::string& stage, int pct, const std::string& msg) {
      EXPECT_EQ(stage, "download");
      got.push_back({pct, msg});
    };
  }
  std::vector<int> pcts() const {
    std::vector<int> out;
    for (auto& r : got) out.push_back(r.pct);
    return out;
  }
};

// Serves size bytes in chunks of chunk bytes.
FetchFunc Body(std::uint64_t size, std::int64_t declared, size_t chunk = 64 * 1024, int status = 200) {
  // The captures are copies, since the transport runs after Body has returned.
  return [=](const std::string&, const FetchSink& sink) -> base::Status {
    // An error from either callback ends the transfer and is handed back unchanged, as the
    // download expects of a transport.
    if (auto st = sink.on_head(status, declared); !st) return st;
    std::string buf(chunk, 'x');
    for (std::uint64_t sent = 0; sent < size;) {
      // The last piece may be shorter: 999'999 bytes in chunks of 65'536 are 15 full chunks and
      // one of 16'959.
      size_t n = static_cast<size_t>(std::min<std::uint64_t>(chunk, size - sent));
      if (auto st = sink.on_chunk(std::string_view(buf.data(), n)); !st) return st;
      sent += n;
    }
    return base::Ok();
  };
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("orvid-dl-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name can repeat between runs with the same seed, so leftovers of an aborted run go
    // first; Files() would count them.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t Files() const {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(dir_)) (void)e, ++n;
    return n;
  }
  fs::path dir_;
};

// 30 MiB in 64 KiB chunks are 480 chunks, six for each of the 80 percent steps, so no value is
// skipped and repeated ones must be dropped. The expected list starts with 0 twice: once for the
// connection message and once for the first chunk, whose 0.0625 MB is shown as 0.1. It ends with
// 80 twice, for the last chunk and the closing message.
TEST_F(DownloadTest, DeclaredLengthReportsEveryPercentOnce) {
  Recorder rec;
  const std::uint64_t size = 30ull << 20;
  auto p = DownloadToTempProgress("http://127.0.0.1/x", rec.fn(), Body(size, size), dir_);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(fs::file_size(*p), size);
  EXPECT_EQ(p->filename().string().rfind("orvid-agent-update-", 0), 0u);
  std::vector<int> want = {0};
  for (int i = 0; i <= 80; ++i) want.push_back(i);
  want.push_back(80);
  EXPECT_EQ(rec.pcts(), want);
  EXPECT_EQ(rec.got[0].msg, "Подключение…");
  EXPECT_EQ(rec.got[1].msg, "Скачивание 0.1 / 30.0 МБ");
  EXPECT_EQ(rec.got.back().msg, "Скачивание завершено");
}

// Without a length there is no true percentage: the reports begin with 5 at 0.5 MB and climb one
// by one with the bytes received. 72 MiB is enough to reach the ceiling of 75, which holds until
// the closing report of 80.
TEST_F(DownloadTest, UndeclaredLengthCountsBlocksAndStopsAt75) {
  Recorder rec;
  const std::uint64_t size = 72ull << 20;
  auto p = DownloadToTempProgress("http://127.0.0.1/x", rec.fn(), Body(size, -1), dir_);
  ASSERT_TRUE(p) << p.error().text();
  std::vector<int> want = {0};
  for (int i = 5; i <= 75; ++i) want.push_back(i);
  want.push_back(80);
  EXPECT_EQ(rec.pcts(), want);
  EXPECT_EQ(rec.got[1].msg, "Скачивание 0.5 МБ…");
}

TEST_F(DownloadTest, SizeFloorAndFailuresLeaveNothing) {
  {
    // One byte under kMinDownloadBytes. The declared length matches the body, so the size floor
    // alone refuses it. The null progress function must be accepted too.
    auto p = DownloadToTempProgress("u", nullptr, Body(999'999, 999'999), dir_);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "download too small (999999 bytes)");
  }
  {
    // The body is far above the floor, so the refusal can come from the status alone.
    auto p = DownloadToTempProgress("u", nullptr, Body(5'000'000, -1, 64 * 1024, 404), dir_);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "download 404");
  }
  {
    // The connection breaks after 2 MB.
    FetchFunc broken = [](const std::string&, const FetchSink& sink) -> base::Status {
      (void)sink.on_head(200, 10'000'000);
      std::string buf(1'000'000, 'x');
      (void)sink.on_chunk(buf);
      (void)sink.on_chunk(buf);
      // The 2 MB already delivered would pass the size floor; the transport's error has to decide,
      // and its text must come through unchanged.
      return base::Fail("unexpected EOF");
    };
    auto p = DownloadToTempProgress("u", nullptr, broken, dir_);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "unexpected EOF");
  }
  // Counted after three failures in the same folder, so a partial file left by one of them would
  // show here.
  EXPECT_EQ(Files(), 0u);
  // Exactly 1'000'000 bytes is accepted: the floor is inclusive.
  auto ok = DownloadToTempProgress("u", nullptr, Body(1'000'000, -1), dir_);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(Files(), 1u);
}

TEST_F(DownloadTest, DigestCheck) {
  fs::path f = dir_ / "a.exe";
  ASSERT_TRUE(sys::WriteFileAtomic(f, "hello"));
  std::string hex = sys::Sha256Hex("hello");
  std::string upper;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char c : hex) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Blanks around the published digest and the case of its hex digits do not matter.
  EXPECT_TRUE(VerifyFileSHA256(f, "  " + upper + "\n"));
  // A blank digest is an error of its own and does not mean that the check may be skipped.
  auto e = VerifyFileSHA256(f, " ");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().text().find("sha256 missing"), std::string::npos);
  e = VerifyFileSHA256(f, std::string(64, '0'));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "sha256 mismatch: got " + hex + " want " + std::string(64, '0'));
  EXPECT_FALSE(VerifyFileSHA256(dir_ / "missing.exe", hex));
}

TEST_F(DownloadTest, ReleaseNeedsSignerAndDigest) {
  fs::path f = dir_ / "a.exe";
  ASSERT_TRUE(sys::WriteFileAtomic(f, "hello"));
  std::string hex = sys::Sha256Hex("hello");
  SetSignatureCheckForTesting([](const fs::path&) { return base::Fail("untrusted root"); });
  // The digest is right here, so the refusal comes from the signer. The file has no version
  // either, which shows that the signature is judged before the version.
  auto e = VerifyRelease(f, hex, "1.0.0", "0.9.0");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "signature: untrusted root");
  // The published digest comes first: a file that is not the published one
  // is never handed to the signature check, and an unpublished digest ends it.
  bool checked = false;
  SetSignatureCheckForTesting([&](const fs::path&) {
    checked = true;
    return base::Ok();
  });
  EXPECT_FALSE(VerifyRelease(f, "", "1.0.0", "0.9.0"));
  e = VerifyRelease(f, std::string(64, '0'), "1.0.0", "0.9.0");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "sha256 mismatch: got " + hex + " want " + std::string(64, '0'));
  EXPECT_FALSE(checked);
  SetSignatureCheckForTesting(nullptr);
}

#ifdef ORVID_CODESIGN_FIXTURES
// The same order in the real check: an unsigned file that is not the
// published one is refused for its digest, before its signature is looked at.
TEST_F(DownloadTest, TheRealCheckRefusesAnotherFileByItsDigestFirst) {
  SetSignatureCheckForTesting(nullptr);
  const fs::path f = fs::path(ORVID_CODESIGN_FIXTURES) / "unsigned.exe";
  const std::string hex = sys::Sha256Hex(orvid::testing::ReadAll(f));
  // The file fails both checks, so the error text tells which one ran first.
  auto e = VerifyRelease(f, std::string(64, '0'), "1.4.2", "1.4.1");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "sha256 mismatch: got " + hex + " want " + std::string(64, '0'));
  // With the right digest the same file gets as far as the signature and is refused there.
  auto unsigned_ = VerifyRelease(f, hex, "1.4.2", "1.4.1");
  ASSERT_FALSE(unsigned_);
  EXPECT_NE(unsigned_.error().text().find("signature: "), std::string::npos) << unsigned_.error().text();
}
#endif

#ifdef ORVID_CODESIGN_FIXTURES
// The release's own version resource decides what is installed and recorded:
// a signed build offered under another version, or older than the running one,
// is refused.
TEST_F(DownloadTest, ReleaseFileVersionMustBeTheOfferedOne) {
  const fs::path f = fs::path(ORVID_CODESIGN_FIXTURES) / "good.exe";  // file version 1.4.2.0
  const std::string hex = sys::Sha256Hex(orvid::testing::ReadAll(f));
  // The signature is accepted unseen, so that the two version rules alone decide the cases below.
  SetSignatureCheckForTesting([](const fs::path&) { return base::Ok(); });
  struct Case {
    const char* offered;
    const char* running;
    const char* refusal;  // "" when accepted
  };
  const Case cases[] = {
      {"1.4.2", "1.4.1", ""},
      {"v1.4.2", "1.4.1", ""},
      {"99.0.0", "1.4.1", "file version 1.4.2.0 is not the offered version 99.0.0"},
      {"1.4.1", "1.4.0", "is not the offered version"},
      {"1.4.2", "1.5.0", "file version 1.4.2.0 is lower than the running version 1.5.0"},
  };
  for (const auto& c : cases) {
    auto st = VerifyRelease(f, hex, c.offered, c.running);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(st) << c.offered << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.offered << " over " << c.running;
      EXPECT_NE(st.error().text().find(c.refusal), std::string::npos) << st.error().text();
    }
  }
  fs::path plain = dir_ / "plain.exe";
  ASSERT_TRUE(sys::WriteFileAtomic(plain, "hello"));
  // Digest and signature pass for this plain text file; the missing version resource alone must
  // end it.
  auto none = VerifyRelease(plain, sys::Sha256Hex("hello"), "1.0.0", "0.9.0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "release has no file version");
  SetSignatureCheckForTesting(nullptr);
}
#endif

}  // namespace
}  // namespace orvid::selfupdate
