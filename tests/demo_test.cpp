// The README's first command, run as a new user would (twice in a row, the second time over
// the first run's sample BBS), and the figures of its summary checked against the files.
#include <gtest/gtest.h>

#include <sstream>

#include "common/file_db.h"
#include "common/user_db.h"
#include "tests/harness.h"

namespace quillon::scenario {
namespace {

// The "after:" lines of the demo's summary.
std::vector<std::string> After(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("   after:  ", 0) == 0) lines.push_back(line.substr(11));
  }
  return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(Demo, RunsTwiceAndItsSummaryAgreesWithTheFiles) {
  Bbs bbs;  // a place for the demo's own sample BBS
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  std::string dir = bbs.home().substr(0, bbs.home().size() - 1);
  bbs.env()["QUILLON_DEMO_BIN"] = Program("");
  bbs.env()["QUILLON_DELAY"] = "";  // the demo decides (virtual when not on a terminal)
  for (int run = 1; run <= 2; ++run) {
    Result r = bbs.Run(std::string(QUILLON_SOURCE_DIR) + "/scripts/demo", {"--no-build", dir},
                       "", 120);
    ASSERT_EQ(r.exit_code, 0) << "run " << run << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("== replacing the sample BBS of the last run in " + dir), std::string::npos)
        << r.out;  // the first run replaces the BBS the test made, the second the first run's
    EXPECT_NE(r.out.find("The sample BBS stays in " + dir), std::string::npos);
    for (const char* program : {"STAGEDL", "SETTLEDL", "STAGEUL", "SETTLEUL", "PWLIST"}) {
      EXPECT_NE(r.out.find(std::string("   the local screen at the end of ") + program + ":\n   | "),
                std::string::npos)
          << program;
    }
    std::vector<std::string> after = After(r.out);
    std::string shown = Joined(after);

    // The board's counters and the node's logon, as NODEINFO.DAT holds them.
    node::MasterInfoRecord m = bbs.Master();
    EXPECT_TRUE(Has(after, "board: file count " + std::to_string(m.FileCount()) + ", downloads " +
                               std::to_string(m.DownloadCount()) + ", uploads " +
                               std::to_string(m.UploadCount())))
        << shown;
    EXPECT_EQ(m.UploadCount(), 2);
    EXPECT_EQ(m.DownloadCount(), 2);
    node::NodeInfoRecord n = bbs.NodeRecord(1);
    EXPECT_NE(shown.find("(" + std::to_string(n.LogonTime()) + " s)"), std::string::npos) << shown;
    EXPECT_EQ(n.LogonTime(), 36000 + 14 * 60);  // 100 KB at 2400 bps: 14 minutes

    // The caller's totals, as ALLUSERS holds them.
    db::UserRecord u;
    ASSERT_TRUE(bbs.User("JOHN DOE", u));
    EXPECT_TRUE(Has(after, "user JOHN DOE: uploads " + std::to_string(u.UploadCount()) + " (" +
                               std::to_string(u.UploadKb()) + " KB), downloads " +
                               std::to_string(u.DownloadCountA()) + "/" +
                               std::to_string(u.DownloadCountB()) + " (" +
                               std::to_string(u.DownloadKbA()) + "/" +
                               std::to_string(u.DownloadKbB()) + " KB), minutes left " +
                               std::to_string(u.MinutesLeft())))
        << shown;
    EXPECT_EQ(u.MinutesLeft(), 60 + 14);

    // The new file records, as ALLFILES holds them.
    std::vector<db::FileRecord> files = bbs.Files();
    EXPECT_TRUE(Has(after, "files: " + std::to_string(files.size()) + " records")) << shown;
    for (const char* name : {"DICE.ZIP", "PHOTOS.ZIP"}) {
      db::FileRecord f;
      ASSERT_TRUE(bbs.File(name, f)) << name;
      EXPECT_NE(shown.find("file " + f.FileName() + ": area " + std::to_string(f.Area()) + ", " +
                           std::to_string(f.Size()) + " bytes, by " + f.Uploader()),
                std::string::npos)
          << shown;
      EXPECT_NE(shown.find("\"" + f.Description() + "\""), std::string::npos) << shown;
    }
    db::FileRecord photos;
    ASSERT_TRUE(bbs.File("PHOTOS.ZIP", photos));
    EXPECT_EQ(photos.Password(), "SUNNY");
    EXPECT_EQ(photos.Attach(), "Holiday photos, 1993\rPacked with PKZIP 2.04g\r");

    // The activity lines and PASSWORD.TXT, as they stand in the files.
    std::string activity = bbs.Activity(1);
    std::istringstream lines(activity);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      EXPECT_TRUE(Has(after, "  " + line)) << line << "\n" << shown;
    }
    std::string passwords = ReadFile(bbs / "PASSWORD.TXT");
    EXPECT_EQ(passwords, "PHOTOS.ZIP,SUNNY\r\nTOOLS.ZIP,SECRET\r\n");
    EXPECT_NE(r.out.find("   PHOTOS.ZIP,SUNNY\n   TOOLS.ZIP,SECRET\n"), std::string::npos);
    EXPECT_TRUE(Has(after, "PASSWORD.TXT: 2 line(s)")) << shown;

    EXPECT_EQ(bbs.CheckStore("ALLFILES"), "");
    EXPECT_EQ(bbs.CheckStore("ALLUSERS"), "");
  }
}

}  // namespace
}  // namespace quillon::scenario
