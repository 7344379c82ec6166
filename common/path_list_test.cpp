// The staging programs' path list: the areas the caller's level may download from, each
// with the node's TEMP directory and its extra directories longer than one character.
#include "common/path_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/node_env.h"
#include "common/node_testing.h"
#include "common/wildcat_files.h"
#include "platform/runtime.h"
#include "platform/testing.h"

namespace quillon::node {
namespace {

namespace rt = platform::rt;
using platform::testing::ReadFile;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// Each test gets an empty node whose path is a temporary NODE1/ directory. Environment() and
// Files() are global to the process, so they are reset both before and after the test.
class PathList : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ForgetNodeState();
    node_ = dir_ / "NODE1/";
    // WritePathList creates only the file, so the EP directory has to exist beforehand.
    std::filesystem::create_directories(node_ + "EP");
    Environment().node_path = node_;
    Environment().node_suffix = "001";
  }
  void TearDown() override {
    testing::ForgetNodeState();
  }
  // FILEAREA.DAT with one record per entry: the four directories of that area.
  void WriteAreas(const std::vector<std::vector<std::string>>& areas) {
    std::string bytes;
    for (size_t i = 0; i < areas.size(); ++i) {
      FileAreaRecord record;
      record.SetName("AREA " + std::to_string(i + 1));
      for (size_t d = 0; d < areas[i].size(); ++d) {
        record.SetDirectory(static_cast<int>(d) + 1, areas[i][d]);
      }
      // Records follow one another with no header, so area 1 is the first record.
      bytes.append(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size());
    }
    WriteFile(dir_ / "FILEAREA.DAT", bytes);
    Files().area_file.Assign(dir_ / "FILEAREA.DAT");
    rt::SetFileMode(64);
    ASSERT_EQ(Files().area_file.Reset(), 0);
  }
  std::string Written() { return ReadFile(node_ + "EP/BIMODEM.001"); }

  TempDir dir_;
  std::string node_;
};

// Only area 2 is permitted at first, so its lines stand alone, with TEMP right after the first
// directory.
TEST_F(PathList, DownloadAreasWithTempAndExtraDirectories) {
  WriteAreas({{"C:\\F1\\"},
              {"C:\\F2\\", "D:\\CD\\", "X", "E:\\ARC\\"},
              {"C:\\F3\\", "", "F:\\"}});
  Files().config.SetHighestArea(3);
  Files().sec_level.SetMayDownload(2, true);
  WritePathList();
  const std::string temp = node_ + "TEMP\\\r\n";
  // The third directory has length 1 and is left out.
  EXPECT_EQ(Written(), "C:\\F2\\\r\n" + temp + "D:\\CD\\\r\nE:\\ARC\\\r\n");
  EXPECT_EQ(PathListPath(), node_ + "EP\\BIMODEM.001");

  Files().sec_level.SetMayDownload(1, true);
  Files().sec_level.SetMayDownload(3, true);
  Files().sec_level.SetMayDownload(2, false);
  WritePathList();  // truncates the earlier list
  EXPECT_EQ(Written(), "C:\\F1\\\r\n" + temp + "C:\\F3\\\r\n" + temp + "F:\\\r\n");
}

// Area 0 is permitted but the walk starts at 1; area 1 is in range but not permitted; area 2 is
// permitted but above the highest area.
TEST_F(PathList, AreasAboveTheHighestAndOutsideTheSetAreNotListed) {
  WriteAreas({{"C:\\F1\\"}, {"C:\\F2\\"}});
  Files().config.SetHighestArea(1);
  Files().sec_level.SetMayDownload(0, true);
  Files().sec_level.SetMayDownload(2, true);
  WritePathList();
  EXPECT_EQ(Written(), "");
}

// Area 1 is not permitted and so is never read; area 2 is, but FILEAREA.DAT ends after one record.
TEST_F(PathList, AreaMissingFromFileAreaDatStopsWithTheIoError) {
  WriteAreas({{"C:\\F1\\"}});
  Files().config.SetHighestArea(2);
  Files().sec_level.SetMayDownload(2, true);
  EXPECT_EXIT(WritePathList(), ::testing::ExitedWithCode(rt::kDiskReadError), "");
}

}  // namespace
}  // namespace quillon::node
