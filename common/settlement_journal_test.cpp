// The settlement's state file: what it keeps comes back whole, a damaged or foreign one is
// not taken for this settlement's, and the log's identity tells a new log from the old.
#include "common/settlement_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/node_env.h"
#include "platform/testing.h"

namespace quillon::node {
namespace {

namespace fs = std::filesystem;
using platform::testing::WriteFile;

// Gives every field a value other than its default, so a field that decoding loses comes back
// different; a field added to SettlementState needs such a value here too.
SettlementState Sample() {
  SettlementState s;
  s.program = Program::kSettleUl;
  s.log = {4720, 1234567890123, 0xABCDEF0123456789ull, "JOHN DOE"};
  s.next = 17;
  s.count = -3;
  // 4294967280, 16 short of wrapping, so the size needs all 32 bits to come back.
  s.size = 0xFFFFFFF0u;
  s.refused_size = 99;
  s.refused_count = 2;
  s.step = RecordStep::kIntent;
  // The explicit length of 8 (4 + 1 + 3) keeps the zero byte and what follows; without it the
  // string would end at "with".
  s.description = std::string("with\0nul", 8);
  s.keywords_entered = true;
  // Only the last of the six slots is filled: the five empty ones before it must keep their
  // places, or LAST would come back under another index.
  s.keywords[5] = "LAST";
  s.intent = Intent::kCountDownload;
  s.record = std::string(391, '\x7F');
  s.file_size = 123456;
  s.scan_failed = true;
  s.desc_name = "FILE_ID.DIZ";
  s.activity_size = 4242;
  s.stage = Stage::kMasterIntent;
  s.minutes = 28;
  s.before = "1 2 3";
  return s;
}

TEST(SettlementJournal, KeepsEveryField) {
  const std::string bytes = EncodeSettlement(Sample());
  SettlementState back;
  ASSERT_TRUE(DecodeSettlement(bytes, back));
  // Compares all encoded fields at once. A field that the encoder itself leaves out is missing on
  // both sides and passes here, which is why some fields are also checked one by one below.
  EXPECT_EQ(EncodeSettlement(back), bytes);
  EXPECT_EQ(back.log, Sample().log);
  EXPECT_EQ(back.next, 17u);
  EXPECT_EQ(back.count, -3);
  EXPECT_EQ(back.description, Sample().description);
  EXPECT_EQ(back.keywords[5], "LAST");
  EXPECT_EQ(back.stage, Stage::kMasterIntent);
}

TEST(SettlementJournal, ADamagedStateIsNotTaken) {
  const std::string bytes = EncodeSettlement(Sample());
  SettlementState back;
  // Flips one bit in every seventh byte (a "J", 0x4A, would become "j", 0x6A). Damage that still
  // leaves a plausible value has to be refused as well, so checking field ranges would not be
  // enough.
  for (size_t at = 0; at < bytes.size(); at += 7) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    EXPECT_FALSE(DecodeSettlement(damaged, back)) << "byte " << at;
  }
  for (size_t length : {size_t{0}, size_t{4}, bytes.size() - 1}) {
    EXPECT_FALSE(DecodeSettlement(bytes.substr(0, length), back)) << length;
  }
  // The length must match exactly: one byte too many is refused just as one too few is above.
  EXPECT_FALSE(DecodeSettlement(bytes + "x", back));
}

// The settlement is shared by the whole process, so it is reset before and after each test;
// otherwise the state of one test would reach the next.
class SettlementFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettlementForTests();
    Environment().node_path = dir_.path();
    WriteFile(Log(), std::string(472, 'L'));
  }
  void TearDown() override { ResetSettlementForTests(); }
  std::string Log() const { return dir_.path() + "BIMODEM.LOG"; }
  // The name is spelled out instead of taken from SettlementPath, so a change of the file's name
  // makes the tests fail.
  std::string State() const { return dir_.path() + "SETTLEDL.JNL"; }
  platform::testing::TempDir dir_;
};

TEST_F(SettlementFileTest, TheSameLogAndCallerResumeAnythingElseStartsAfresh) {
  SettlementState& s = BeginSettlement(Program::kSettleDl, Log(), "JOHN DOE");
  EXPECT_FALSE(Resuming());
  s.next = 5;
  SaveSettlement();
  ASSERT_TRUE(fs::exists(State()));
  // The temporary has been renamed over the state file, so nothing of it may stay behind.
  EXPECT_FALSE(fs::exists(State() + ".new"));

  EXPECT_EQ(BeginSettlement(Program::kSettleDl, Log(), "JOHN DOE").next, 5u);
  EXPECT_TRUE(Resuming());
  // SETTLEUL keeps its own.
  EXPECT_EQ(BeginSettlement(Program::kSettleUl, Log(), "JOHN DOE").next, 0u);
  EXPECT_FALSE(Resuming());
  // Each program has its own state file, so beginning SETTLEUL's settlement leaves SETTLEDL's in
  // place.
  EXPECT_TRUE(fs::exists(State()));
  // Another caller: dropped.
  BeginSettlement(Program::kSettleDl, Log(), "JANE ROE");
  EXPECT_FALSE(Resuming());
  EXPECT_FALSE(fs::exists(State()));
}

TEST_F(SettlementFileTest, ANewLogOfTheSameLengthIsAnotherLog) {
  BeginSettlement(Program::kSettleDl, Log(), "JOHN DOE").next = 3;
  SaveSettlement();
  // Again 472 bytes, as in SetUp, with only the last one changed: the length cannot tell the two
  // logs apart, so the rest of the identity has to.
  WriteFile(Log(), std::string(471, 'L') + "M");
  EXPECT_EQ(BeginSettlement(Program::kSettleDl, Log(), "JOHN DOE").next, 0u);
  EXPECT_FALSE(Resuming());

  BeginSettlement(Program::kSettleDl, Log(), "JOHN DOE").next = 3;
  SaveSettlement();
  // From here log and caller stay the same, so the fresh start below comes only from the state
  // file being gone.
  FinishSettlement();
  EXPECT_FALSE(fs::exists(State()));
  EXPECT_EQ(BeginSettlement(Program::kSettleDl, Log(), "JOHN DOE").next, 0u);
}

}  // namespace
}  // namespace quillon::node
