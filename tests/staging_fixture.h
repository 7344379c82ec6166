// Fixtures of the staging scenarios (STAGEDL, STAGEUL): a BiModem.Cfg full of a pattern, the
// caller's level's area sets and the areas' names and directories written through the
// configuration record classes.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "common/bimodem_config.h"
#include "common/wildcat_files.h"
#include "tests/harness.h"

namespace quillon::scenario::staging {

inline std::string Blanks(size_t n) { return std::string(n, ' '); }

// 655 bytes where neighbours differ, with `wait` as StartWait.
inline std::string ConfigPattern(uint16_t wait) {
  std::string bytes(node::BiModemConfig::kSize, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 11 + 5) & 0xFF);
  bytes[node::BiModemConfig::kStartWait] = static_cast<char>(wait & 0xFF);
  bytes[node::BiModemConfig::kStartWait + 1] = static_cast<char>(wait >> 8);
  return bytes;
}

// The bytes the staging programs write: time, byte limit, port speed and number, and the two
// directory fields.
inline bool StagingField(size_t offset) {
  return offset <= 12 || (offset >= 121 && offset <= 200) || (offset >= 474 && offset <= 553);
}

inline node::BiModemConfig ReadConfig(const std::string& path) {
  node::BiModemConfig config;
  std::string bytes = ReadFile(path);
  std::copy(bytes.begin(), bytes.begin() + std::min(bytes.size(), config.bytes.size()),
            config.bytes.begin());
  return config;
}

// Every byte outside the staging fields as it was; the first offset that differs otherwise.
inline ::testing::AssertionResult OnlyStagingFieldsChanged(const std::string& before,
                                                           const std::string& after) {
  if (before.size() != after.size()) {
    return ::testing::AssertionFailure() << "size " << after.size() << ", was " << before.size();
  }
  for (size_t i = 0; i < before.size(); ++i) {
    if (!StagingField(i) && before[i] != after[i]) {
      return ::testing::AssertionFailure() << "offset " << i << " changed";
    }
  }
  return ::testing::AssertionSuccess();
}

// The level named `level` may upload to exactly `upload` and download from exactly
// `download` (every other bit of both sets cleared).
inline bool SetAreaSets(const Bbs& bbs, const std::string& level,
                        const std::vector<uint16_t>& upload,
                        const std::vector<uint16_t>& download) {
  return EditRecordFile<node::SecLevelRecord>(
      bbs / "SECLEVEL.DAT", [&](size_t, node::SecLevelRecord& record) {
        if (record.Name() != level) return;
        for (uint16_t n = 0; n <= node::SecLevelRecord::kMaxSetArea; ++n) {
          record.SetMayUpload(n, false);
          record.SetMayDownload(n, false);
        }
        for (uint16_t n : upload) record.SetMayUpload(n, true);
        for (uint16_t n : download) record.SetMayDownload(n, true);
      });
}

// Area `area`'s name (unless empty) and directories 1 to 4 (as many as given).
inline bool SetArea(const Bbs& bbs, uint16_t area, const std::string& name,
                    const std::vector<std::string>& directories) {
  bool fits = true;
  bool found = EditRecordFile<node::FileAreaRecord>(
      bbs / "FILEAREA.DAT", [&](size_t index, node::FileAreaRecord& record) {
        if (index + 1 != area) return;
        if (!name.empty()) fits = record.SetName(name) && fits;
        for (size_t d = 0; d < directories.size(); ++d) {
          fits = record.SetDirectory(static_cast<int>(d) + 1, directories[d]) && fits;
        }
      });
  return found && fits;
}

// Runs `program` without its parameter: the banner's six lines at their places and
// attributes, exit code 0, and not one file of the BBS created or changed.
inline void ExpectBannerTouchingNothing(const std::string& program, const std::string& title,
                                        const std::string& version, const std::string& syntax) {
  Bbs bbs;
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  const auto before = Snapshot(bbs.home());
  Result r = bbs.Run(program, {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Snapshot(bbs.home()), before);
  ASSERT_TRUE(r.screen.ok);
  struct Line {
    int row, column;
    uint8_t attr;
    std::string text;
  } lines[] = {
      {3, 25, 13, title},
      {4, 25, 10, version},
      {5, 1, 15, " Wc3.xx To Bimodem.Cfg Conversion Utility - "},
      {7, 1, 12, " ERROR - Invalid Number Of Parameters"},
      {8, 1, 14, syntax},
      {9, 1, 15, " You must tell it where to update BiModem's Configuration File"},
  };
  for (const Line& l : lines) {
    const int length = static_cast<int>(l.text.size());
    EXPECT_EQ(r.screen.Text(l.row, l.column, length), l.text) << l.row;
    for (int c = l.column; c < l.column + length; ++c) {
      EXPECT_EQ(r.screen.Attr(l.row, c), l.attr) << l.row << "," << c;
    }
  }
  for (int row : {1, 2, 6, 10}) EXPECT_EQ(r.screen.Row(row), "") << row;
}

}  // namespace quillon::scenario::staging
