// Tests of Wildcat!'s configuration files: fields at their offsets, the six routines read
// back over installations written by the BBS maker, their failure reports, the updates'
// arithmetic, reserved bytes carried through rewrites and the record lock.
#include "common/wildcat_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/day_number.h"
#include "common/messages.h"
#include "common/node_env.h"
#include "common/node_testing.h"
#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/idle.h"
#include "platform/screen.h"
#include "platform/testing.h"
#include "store/status.h"
#include "tools/bbsmaker/bbsmaker.h"

namespace quillon::node {
namespace {

namespace fs = std::filesystem;
namespace dos = platform::dos;
namespace rt = platform::rt;
using platform::testing::ReadFile;
using platform::testing::TempDir;
using platform::testing::WriteFile;
using testing::ScopedVariable;
using testing::ScreenProbe;
using tools::bbsmaker::Bbs;
using tools::bbsmaker::BbsOptions;
using tools::bbsmaker::MakeBbs;
using tools::bbsmaker::NodeOptions;
using tools::bbsmaker::PathStyle;
using tools::bbsmaker::SecLevelOptions;
using ::testing::ExitedWithCode;

// --- Fields at their offsets ----------------------------------------------------------------

TEST(WildcatRecords, NumbersSitAtTheirOffsetsLittleEndian) {
  // Setters fill an all-zero record and the raw bytes are then checked by index, so an error that
  // a setter and its getter share cannot cancel out. A 16-bit value has two different halves:
  // 0x1234 at 801 must leave 0x34 there and 0x12 at 802.
  MakeWildConfig c;
  c.SetNetwork(1);
  c.SetOpenMode(2);
  c.SetDefaultNode(3);
  c.SetHighestArea(0x1234);
  c.SetExtensionCount(0x5678);
  c.SetFixedSpeedIndex(6);
  c.SetDefaultPort(2);
  c.SetDefaultIrq(3);
  c.SetSerialOptions(3);
  c.SetFifoTrigger(14);
  c.SetDefaultBase(0x02F8);
  const std::pair<size_t, uint8_t> config_bytes[] = {
      {380, 1},  {381, 2},  {794, 3},  {801, 0x34}, {802, 0x12}, {803, 0x78}, {804, 0x56},
      {5058, 6}, {5059, 2}, {5060, 3}, {5062, 3},   {5063, 14},  {5064, 0xF8}, {5065, 0x02},
  };
  for (const auto& [offset, value] : config_bytes) EXPECT_EQ(c.bytes[offset], value) << offset;
  // Serial options 3 is 0x01 plus 0x02, so both flag accessors must answer true from the one byte
  // at 5062.
  EXPECT_TRUE(c.UseFixedSpeed());
  EXPECT_TRUE(c.HardwareFlow());

  NodeInfoRecord n;
  n.SetConnectSpeed(0x01020304);
  n.SetLogonDate(0xA1B2);
  // A negative time shows that all four bytes are written and read back signed: -2 is 0xFFFFFFFE,
  // stored as FE FF FF FF at 136 to 139.
  n.SetLogonTime(-2);
  n.SetFlags(0x1000);
  const std::pair<size_t, uint8_t> node_bytes[] = {
      {118, 4},   {119, 3},   {120, 2},   {121, 1},   {134, 0xB2}, {135, 0xA1},
      {136, 0xFE}, {137, 0xFF}, {138, 0xFF}, {139, 0xFF}, {142, 0x00}, {143, 0x10},
  };
  for (const auto& [offset, value] : node_bytes) EXPECT_EQ(n.bytes[offset], value) << offset;
  EXPECT_EQ(n.LogonTime(), -2);

  MasterInfoRecord m;
  m.SetFileCount(0x11223344);
  m.SetDownloadCount(0x5566);
  m.SetUploadCount(0x7788);
  // For the 32-bit count the lowest and highest bytes, at 47 and 50, are enough to fix both its
  // width and its byte order.
  const std::pair<size_t, uint8_t> master_bytes[] = {
      {47, 0x44}, {50, 0x11}, {59, 0x66}, {60, 0x55}, {61, 0x88}, {62, 0x77},
  };
  for (const auto& [offset, value] : master_bytes) EXPECT_EQ(m.bytes[offset], value) << offset;

  SecLevelRecord s;
  s.SetCreditFactor(7);
  s.SetSizeValue(0x0400);
  EXPECT_EQ(s.bytes[571], 7);
  EXPECT_EQ(s.bytes[590], 0x00);
  EXPECT_EQ(s.bytes[591], 0x04);
}

TEST(WildcatRecords, TextFieldsAreLengthPrefixed) {
  MakeWildConfig c;
  ASSERT_TRUE(c.SetFileDatabaseDirectory("C:\\WC\\"));
  EXPECT_EQ(c.bytes[95], 6);
  EXPECT_EQ(c.bytes[96], 'C');
  ASSERT_TRUE(c.SetUserDatabaseDirectory("U"));
  EXPECT_EQ(c.bytes[163], 1);
  // 148 characters is the capacity 380 - 231 - 1: the length byte takes 231 and the text fills 232
  // to 379.
  ASSERT_TRUE(c.SetNodeInfoDirectory(std::string(148, 'N')));
  EXPECT_FALSE(c.SetNodeInfoDirectory(std::string(149, 'N')));  // would reach offset 380
  // The field at 95 holds 67 characters, 96 to 162. A 68th would overwrite 163, the length byte of
  // the user database directory.
  EXPECT_FALSE(c.SetFileDatabaseDirectory(std::string(68, 'F')));

  NodeInfoRecord n;
  ASSERT_TRUE(n.SetSecurityText("NORMAL"));
  ASSERT_TRUE(n.SetCallerName("JOHN DOE"));
  // 76 characters from 42 end at 117, directly before the connect speed at 118.
  ASSERT_TRUE(n.SetLocation(std::string(76, 'L')));
  EXPECT_FALSE(n.SetCallerName(std::string(26, 'X')));
  EXPECT_EQ(n.bytes[0], 6);
  EXPECT_EQ(n.bytes[15], 8);
  EXPECT_EQ(n.bytes[16], 'J');
  EXPECT_EQ(n.bytes[41], 76);
  EXPECT_EQ(n.CallerName(), "JOHN DOE");

  FileAreaRecord a;
  ASSERT_TRUE(a.SetName("Games"));
  // The four directories lie 68 bytes apart, one length byte and 67 characters each, which gives
  // 31, 99, 167 and 235.
  for (int d = 1; d <= 4; ++d) ASSERT_TRUE(a.SetDirectory(d, "D" + std::to_string(d)));
  const size_t offsets[] = {31, 99, 167, 235};
  for (int d = 1; d <= 4; ++d) {
    EXPECT_EQ(a.bytes[offsets[d - 1]], 2);
    // Offset + 0 is the length, + 1 the letter D and + 2 the digit, so this byte tells the four
    // directories apart.
    EXPECT_EQ(a.bytes[offsets[d - 1] + 2], '0' + d);
    EXPECT_EQ(a.Directory(d), "D" + std::to_string(d));
  }
  // Directory numbers start at 1. A number outside 1 to 4 reads as empty text and does not reach
  // into a neighbouring field.
  EXPECT_EQ(a.Directory(0), "");
  EXPECT_EQ(a.Directory(5), "");
}

// Every text field: its length byte, its slots, and nothing beyond them.
template <typename Record>
struct TextFieldCase {
  const char* what;
  size_t offset, capacity;
  // Pointers to the setter and getter let one checking function serve every record type; a new
  // text field needs only a row in the test's table.
  bool (Record::*set)(std::string_view);
  std::string (Record::*get)() const;
};

// Takes each field through a full-length write, a look at the bytes around it, a read back and a
// refused write. ASSERT_TRUE leaves this function at the first setter that refuses a text of
// exactly the stated capacity.
template <typename Record>
void CheckTextFields(std::initializer_list<TextFieldCase<Record>> cases) {
  for (const TextFieldCase<Record>& c : cases) {
    Record r;
    // 0xEE marks bytes that the setter must not touch. It differs from the filler letter T and
    // from every length tested here, so a stray write shows.
    r.bytes.fill(0xEE);
    const std::string full(c.capacity, 'T');
    ASSERT_TRUE((r.*c.set)(full)) << c.what;
    EXPECT_EQ(r.bytes[c.offset], c.capacity) << c.what;
    EXPECT_EQ(r.bytes[c.offset + 1], 'T') << c.what;
    EXPECT_EQ(r.bytes[c.offset + c.capacity], 'T') << c.what;
    // A field that ends with its record has no byte after it to look at; the test keeps the index
    // inside the array.
    if (c.offset + 1 + c.capacity < r.bytes.size()) {
      EXPECT_EQ(r.bytes[c.offset + 1 + c.capacity], 0xEE) << c.what << ": next field touched";
    }
    // The field at offset 0 has no byte before it.
    if (c.offset > 0) {
      EXPECT_EQ(r.bytes[c.offset - 1], 0xEE) << c.what;
    }
    EXPECT_EQ((r.*c.get)(), full) << c.what;
    // A refused text must leave the old one whole, neither cut short nor partly overwritten, which
    // is why the getter is asked again below.
    EXPECT_FALSE((r.*c.set)(full + "T")) << c.what << ": longer than the field";
    EXPECT_EQ((r.*c.get)(), full) << c.what;
  }
}

TEST(WildcatRecords, TextFieldOffsetsAndCapacities) {
  using MW = MakeWildConfig;
  // The three directories lie end to end: 95 + 1 + 67 = 163, 163 + 1 + 67 = 231, and 231 + 1 + 148
  // = 380, where the network flag begins. One character too many in a field would therefore damage
  // the next one.
  CheckTextFields<MW>({
      {"file database directory", 95, 67, &MW::SetFileDatabaseDirectory,
       &MW::FileDatabaseDirectory},
      {"user database directory", 163, 67, &MW::SetUserDatabaseDirectory,
       &MW::UserDatabaseDirectory},
      {"NODEINFO.DAT directory", 231, 148, &MW::SetNodeInfoDirectory, &MW::NodeInfoDirectory},
  });
  using NI = NodeInfoRecord;
  // The same arithmetic holds here: 0 + 1 + 14 = 15, 15 + 1 + 25 = 41 and 41 + 1 + 76 = 118.
  CheckTextFields<NI>({
      {"security text", 0, 14, &NI::SetSecurityText, &NI::SecurityText},
      {"caller's name", 15, 25, &NI::SetCallerName, &NI::CallerName},
      {"location", 41, 76, &NI::SetLocation, &NI::Location},
  });
  using SL = SecLevelRecord;
  CheckTextFields<SL>({{"level name", 0, 155, &SL::SetName, &SL::Name}});
  using FA = FileAreaRecord;
  CheckTextFields<FA>({{"area name", 0, 30, &FA::SetName, &FA::Name}});
  // SetDirectory also takes a directory number, so its signature does not fit the table above and
  // the four directories are checked by hand.
  const size_t directories[] = {31, 99, 167, 235};
  for (int d = 1; d <= 4; ++d) {
    FileAreaRecord a;
    a.bytes.fill(0xEE);
    ASSERT_TRUE(a.SetDirectory(d, std::string(67, 'D')));
    EXPECT_EQ(a.bytes[directories[d - 1]], 67) << d;
    EXPECT_EQ(a.bytes[directories[d - 1] - 1], 0xEE) << d;
    // Directories 1 to 3 are followed by another directory's length byte, which must still hold
    // the 0xEE fill. Directory 4 has no such neighbour.
    if (d < 4) {
      EXPECT_EQ(a.bytes[directories[d]], 0xEE) << d;
    }
    EXPECT_FALSE(a.SetDirectory(d, std::string(68, 'D'))) << d;
  }
}

// Records are found in their files by multiplying the number by the size, so a changed size would
// shift every record after the first: node 2 starts at 2 * 238 = 476.
TEST(WildcatRecords, RecordSizes) {
  EXPECT_EQ(MakeWildConfig::kSize, 5379u);
  EXPECT_EQ(NodeInfoRecord::kSize, 238u);
  EXPECT_EQ(MasterInfoRecord::kSize, 238u);
  EXPECT_EQ(SecLevelRecord::kSize, 592u);
  EXPECT_EQ(FileAreaRecord::kSize, 303u);
}

// A length byte from a damaged file is cut down to the field's capacity, so the getter does not
// run on into the following fields or past the record.
TEST(WildcatRecords, DamagedLengthBytesReadAsTheWholeField) {
  NodeInfoRecord n;
  n.bytes.fill('x');
  n.bytes[15] = 200;  // more than the 25 slots
  EXPECT_EQ(n.CallerName(), std::string(25, 'x'));
  SecLevelRecord s;
  s.bytes.fill('y');
  s.bytes[0] = 250;  // more than the 155 slots
  EXPECT_EQ(s.Name(), std::string(155, 'y'));
}

TEST(WildcatRecords, AreaSetsUseOneBitPerArea) {
  SecLevelRecord s;
  s.SetMayDownload(10, true);  // byte 157 + 1, bit 2
  s.SetMayUpload(0, true);     // byte 283, bit 0
  s.SetMayUpload(999, true);   // byte 283 + 124, bit 7
  // Area 10 is 1 * 8 + 2, hence byte 157 + 1 and value 1 << 2 = 0x04. Area 999 is 124 * 8 + 7,
  // hence byte 283 + 124 = 407 and value 0x80.
  EXPECT_EQ(s.bytes[158], 0x04);
  EXPECT_EQ(s.bytes[283], 0x01);
  EXPECT_EQ(s.bytes[407], 0x80);
  EXPECT_TRUE(s.MayDownload(10));
  EXPECT_FALSE(s.MayDownload(11));
  EXPECT_FALSE(s.MayUpload(10));
  EXPECT_TRUE(s.MayUpload(999));
  // With every bit set, a false answer can only come from the range check. Area 1000 would
  // otherwise read byte 157 + 125 = 282, which is also 0xFF.
  s.bytes.fill(0xFF);
  EXPECT_FALSE(s.MayDownload(1000));  // past the set
  EXPECT_FALSE(s.MayUpload(65535));
  s.SetMayDownload(10, false);
  // Clearing area 10 takes away only its own bit: 0xFF without 0x04 is 0xFB, and the seven other
  // areas in the byte keep their permission.
  EXPECT_EQ(s.bytes[158], 0xFB);
}

TEST(WildcatRecords, FixedSpeedTable) {
  // The position in this list is the index. Indexes 0, 1 and 11 lie just outside the table and
  // give 0, which Open_NodeFile takes as a sign to use the connect speed.
  const uint32_t expected[] = {0, 0, 300, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 0};
  for (uint8_t i = 0; i < 12; ++i) EXPECT_EQ(FixedSpeed(i), expected[i]) << int(i);
  EXPECT_EQ(FixedSpeed(255), 0u);
}

TEST(WildcatRecords, MasterCountersWrapAtTheirWidths) {
  MasterInfoRecord m;
  m.SetUploadCount(65535);
  m.SetDownloadCount(65534);
  m.SetFileCount(0x7FFFFFFF);
  // The arguments are files, downloads, uploads. Uploads go 65535 + 2 = 65537, which is 1 in 16
  // bits; downloads go 65534 + 3, also 1; files pass the largest signed value and become
  // 0x80000001.
  m.AddCounts(2, 3, 2);
  EXPECT_EQ(m.UploadCount(), 1);
  EXPECT_EQ(m.DownloadCount(), 1);
  EXPECT_EQ(m.FileCount(), static_cast<int32_t>(0x80000001u));
  // The file count may also go down, and a negative addition works on a count that has already
  // wrapped.
  m.AddCounts(-1, 0, 0);
  EXPECT_EQ(m.FileCount(), static_cast<int32_t>(0x80000000u));
}

struct CreditCase {
  uint16_t date;
  int32_t time, seconds;
  uint16_t new_date;
  int32_t new_time;
};

TEST(WildcatRecords, LogonCreditPassesMidnight) {
  // In the second row 86000 + 1680 = 87680, which is 1280 seconds into the next day. In the last
  // row 80000 + 172900 = 252900 holds two whole days and leaves 80100, so the date has to move on
  // by two.
  const CreditCase cases[] = {
      {33675, 36000, 1680, 33675, 37680},
      {33675, 86000, 1680, 33676, 1280},
      {33675, 84720, 1680, 33676, 0},  // exactly 86400
      {33675, 84719, 1680, 33675, 86399},
      {33675, 50000, 0, 33675, 50000},
      {65535, 86000, 1000, 0, 600},                    // the day number wraps
      {33675, 80000, 2 * 86400 + 100, 33677, 80100},   // more than a day of credit
  };
  for (const CreditCase& c : cases) {
    NodeInfoRecord r;
    r.SetLogonDate(c.date);
    r.SetLogonTime(c.time);
    ApplyLogonCredit(r, c.seconds);
    EXPECT_EQ(r.LogonDate(), c.new_date) << c.time << " + " << c.seconds;
    EXPECT_EQ(r.LogonTime(), c.new_time) << c.time << " + " << c.seconds;
  }
}

// --- Installations written by the BBS maker ----------------------------------------------

class WildcatFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FreshNode();
    // Mode 64 is the starting point that the update tests compare with: an update opens its file
    // with 66 and must put 64 back.
    rt::SetFileMode(64);
  }
  // Files() is shared by the whole process, so without this the open files and records of one test
  // would still be there in the next.
  void TearDown() override { ForgetWildcatFilesState(); }

  // Writes the installation into a fresh directory and points the node environment at it.
  void Make(const BbsOptions& options, uint8_t node = 1) {
    // Tests call Make repeatedly in a loop. Each installation gets its own directory, and the
    // vector keeps the earlier ones until the test object goes, while bbs_ describes only the
    // latest.
    dirs_.push_back(std::make_unique<TempDir>());
    std::string error;
    ASSERT_TRUE(MakeBbs(dirs_.back()->path(), options, bbs_, error)) << error;
    testing::ForgetNodeState();
    // The environment is filled in after the old node state is forgotten, so the routines see this
    // installation's home path and node number.
    Environment().home_path = bbs_.home_path;
    Environment().node_number = node;
  }
  std::string File(const std::string& name) const { return bbs_.root + name; }

  // Runs `body` in a child that must end with exit code `code`; the screen it left.
  template <typename Body>
  ScreenProbe::Screen Dies(Body body, int code = 0) {
    // EXPECT_EXIT runs its statement in a child process, so the changes that the body makes to
    // memory are lost to the test. The probe brings back the screen. The text put on row 1
    // beforehand lets a test tell whether the report cleared the screen.
    ScreenProbe probe;
    EXPECT_EXIT(
        {
          platform::screen::WriteAt(1, 1, 0x1E, "was on the screen");
          probe.Arm();
          body();
        },
        ExitedWithCode(code), "");
    return probe.Read();
  }

  std::vector<std::unique_ptr<TempDir>> dirs_;
  Bbs bbs_;
};

TEST_F(WildcatFilesTest, ReadsBackEveryFieldTheMakerWrote) {
  BbsOptions o;
  o.network = 1;
  o.open_mode = 2;
  o.default_node = 3;
  o.highest_area = 7;
  o.extension_count = 5;
  o.fixed_speed_index = 8;
  o.default_port = 2;
  o.default_irq = 3;
  // Only the hardware flow bit is set. Bit 0 is clear, so the table's 19200 for index 8 must be
  // ignored and the port speed must come out as the caller's 9600.
  o.serial_options = 0x02;
  o.fifo_trigger = 14;
  o.default_base = 0x2F8;
  o.file_database_dir = "DB/FILES";
  o.user_database_dir = "DB/USERS";
  o.nodeinfo_dir = "NODES";
  // The order is files, downloads, uploads. 40000 and 65535 are above 32767, so a counter read as
  // signed 16-bit would come back negative.
  o.master = {1234, 40000, 65535};
  o.nodes = {NodeOptions{.number = 3,
                         .caller_name = "ANN SMITH",
                         .security = "VIP",
                         .location = "SPRINGFIELD",
                         .connect_speed = 9600,
                         .logon_date = DayNumber(1994, 7, 4),
                         .logon_time = 4000,
                         .flags = 0x1000}};
  o.levels = {SecLevelOptions{.name = "NORMAL",
                              .download_all = false,
                              .download_areas = {1, 3},
                              .upload_all = false,
                              .upload_areas = {2},
                              .credit_factor = 4,
                              .size_kb = 512}};
  o.areas = {{"Games", "AREAS/GAMES", {"AREAS/GAMES2", "AREAS/GAMES3"}}, {"Text", "AREAS/TEXT", {}}};
  // Node number 0 leaves the node open here; it is settled further down from the configuration's
  // default node.
  Make(o, 0);

  // The configuration has to be read first, because Open_NodeFile builds its path from the
  // directory text in it.
  Open_ConfigFile();
  const MakeWildConfig& c = Files().config;
  // The directory texts end in a separator because they are used as bare prefixes: "ALLFILES" is
  // put straight after the text.
  EXPECT_EQ(c.FileDatabaseDirectory(), bbs_.root + "DB/FILES/");
  EXPECT_EQ(c.UserDatabaseDirectory(), bbs_.root + "DB/USERS/");
  EXPECT_EQ(c.NodeInfoDirectory(), bbs_.root + "NODES/");
  EXPECT_TRUE(c.Network());
  EXPECT_EQ(c.OpenMode(), 2);
  EXPECT_EQ(c.DefaultNode(), 3);
  EXPECT_EQ(c.HighestArea(), 7);
  EXPECT_EQ(c.ExtensionCount(), 5);
  EXPECT_EQ(c.FixedSpeedIndex(), 8);
  EXPECT_EQ(c.DefaultPort(), 2);
  EXPECT_EQ(c.DefaultIrq(), 3);
  EXPECT_EQ(c.DefaultBase(), 0x2F8);
  EXPECT_EQ(Files().fifo_trigger, 14);
  EXPECT_TRUE(Files().hardware_flow);

  {
    // WCNODEID is unset for this block only, so that a value from the surrounding environment
    // cannot take the place of default node 3.
    ScopedVariable unset("WCNODEID", nullptr);
    GetNodeId(c.DefaultNode());
  }
  MakeNodeSuffix();
  EXPECT_EQ(Environment().node_suffix, "003");
  Open_NodeFile();
  EXPECT_EQ(Files().caller_name, "ANN SMITH");
  EXPECT_EQ(Files().node.SecurityText(), "VIP");
  EXPECT_EQ(Files().node.Location(), "SPRINGFIELD");
  EXPECT_EQ(Files().node.LogonDate(), DayNumber(1994, 7, 4));
  EXPECT_EQ(Files().node.LogonTime(), 4000);
  EXPECT_EQ(Files().port_speed, 9600);  // bit 0 clear: the connect speed
  EXPECT_TRUE(Files().local_logon);
  // Open_NodeFile keeps record 0, which it reads as a check, in Files().master; the counters are
  // there without a separate read.
  EXPECT_EQ(Files().master.FileCount(), 1234);
  EXPECT_EQ(Files().master.DownloadCount(), 40000);
  EXPECT_EQ(Files().master.UploadCount(), 65535);

  Open_SecFile("NORMAL");
  const SecLevelRecord& s = Files().sec_level;
  EXPECT_EQ(s.CreditFactor(), 4);
  EXPECT_EQ(s.SizeValue(), 512);
  EXPECT_TRUE(s.MayDownload(1));
  EXPECT_FALSE(s.MayDownload(2));
  EXPECT_TRUE(s.MayDownload(3));
  EXPECT_FALSE(s.MayUpload(1));
  EXPECT_TRUE(s.MayUpload(2));

  Open_FileFile();
  // Record 0, read as the check, is area 1, so its name is already there before ReadFileArea is
  // called.
  EXPECT_EQ(Files().area.Name(), "Games");
  ReadFileArea(2);
  EXPECT_EQ(Files().area.Name(), "Text");
  EXPECT_EQ(Files().area.Directory(1), bbs_.root + "AREAS/TEXT/");
  EXPECT_EQ(Files().area.Directory(2), "");
  // Going back from area 2 to area 1 shows that each read seeks to its own record and replaces the
  // whole of Files().area.
  ReadFileArea(1);
  EXPECT_EQ(Files().area.Directory(3), bbs_.root + "AREAS/GAMES3/");
  EXPECT_TRUE(fs::is_directory(bbs_.root + "AREAS/GAMES3"));

  CloseFileFile();
  CloseSecFile();
  CloseNodeFile();
  CloseConfigFile();
  EXPECT_FALSE(Files().config_file.IsOpen());
  EXPECT_FALSE(Files().node_file.IsOpen());
}

TEST_F(WildcatFilesTest, DosPathsThroughTheDriveMapping) {
  BbsOptions o;
  o.style = PathStyle::kDos;
  o.drive = 'C';
  o.nodeinfo_dir = "WC/NODES";
  Make(o);
  EXPECT_EQ(bbs_.home_path, "C:\\");
  // The drive variable has to be in place before the first routine opens a path that begins with
  // C:\.
  ScopedVariable drive("QUILLON_DRIVE_C", bbs_.Environment(1).back().second.c_str());
  Open_ConfigFile();
  EXPECT_EQ(Files().config.NodeInfoDirectory(), "C:\\WC\\NODES\\");
  Open_NodeFile();
  EXPECT_EQ(Files().caller_name, "JOHN DOE");
  Open_FileFile();
  EXPECT_EQ(Files().area.Directory(1), "C:\\FILES\\GENERAL\\");
  FileAreaRecord first = Files().area;
  EXPECT_TRUE(dos::FileExists(first.Directory(1) + "..\\..\\MAKEWILD.DAT"));
}

TEST_F(WildcatFilesTest, EmptyNodeInfoDirectoryMeansTheCurrentDirectory) {
  Make(BbsOptions{});
  // Rewrite MAKEWILD.DAT with an empty directory text at offset 231.
  std::string bytes = ReadFile(File("MAKEWILD.DAT"));
  // Only the length byte becomes 0. The old path's characters stay behind it and must not be read.
  bytes[231] = 0;
  WriteFile(File("MAKEWILD.DAT"), bytes);
  Open_ConfigFile();
  EXPECT_EQ(Files().config.NodeInfoDirectory(), "");
  // An empty prefix leaves the bare name NODEINFO.DAT, which is looked up in the current
  // directory. That directory belongs to the whole process, so it is changed only around the one
  // call and restored before anything is checked.
  fs::path saved = fs::current_path();
  fs::current_path(bbs_.root);
  Open_NodeFile();
  fs::current_path(saved);
  EXPECT_EQ(Files().caller_name, "JOHN DOE");
}

struct SpeedCase {
  uint8_t options, index;
  int32_t connect;
  uint16_t port_speed;
};

TEST_F(WildcatFilesTest, PortSpeedFromTheTableOrTheConnectSpeed) {
  // With bit 0 set the table decides, unless the index has no entry: 1 and 11 fall back to the
  // connect speed. A connect speed that does not fit 16 bits, such as 115200 or -1, gives 0 and is
  // not cut down. With a valid index the connect speed does not matter, as 115200 with index 9
  // gives 38400.
  const SpeedCase cases[] = {
      {0x01, 2, 14400, 300},    {0x01, 8, 14400, 19200}, {0x01, 10, 2400, 57600},
      {0x03, 6, 2400, 9600},    {0x01, 1, 14400, 14400}, {0x01, 11, 14400, 14400},
      {0x00, 8, 14400, 14400},  {0x02, 8, 2400, 2400},   {0x00, 0, 0, 0},
      {0x00, 0, 65535, 65535},  {0x00, 0, 115200, 0},    {0x00, 0, -1, 0},
      {0x01, 9, 115200, 38400},
  };
  for (const SpeedCase& c : cases) {
    BbsOptions o;
    o.serial_options = c.options;
    o.fixed_speed_index = c.index;
    o.nodes[0].connect_speed = c.connect;
    Make(o);
    Open_ConfigFile();
    Open_NodeFile();
    EXPECT_EQ(Files().port_speed, c.port_speed)
        << "options " << int(c.options) << " index " << int(c.index) << " speed " << c.connect;
  }
}

TEST_F(WildcatFilesTest, LocalLogonIsBitTwelveOfTheNodeFlags) {
  // 0xEFFF has every bit but the tested one, and 0x0800 is the bit just below it, so a wrong mask
  // or a test for any non-zero value fails.
  const std::pair<uint16_t, bool> cases[] = {
      {0x0000, false}, {0x1000, true}, {0xFFFF, true}, {0xEFFF, false}, {0x0800, false}};
  for (const auto& [flags, local] : cases) {
    BbsOptions o;
    o.nodes[0].flags = flags;
    Make(o);
    Open_ConfigFile();
    Open_NodeFile();
    EXPECT_EQ(Files().local_logon, local) << flags;
  }
}

TEST_F(WildcatFilesTest, SecurityLevelSearchStopsAtTheMatchOrUsesTheLastRecord) {
  // Each level has its own credit factor, which serves as a mark of the record the search ended
  // on.
  BbsOptions o;
  o.levels = {SecLevelOptions{.name = "NEW", .credit_factor = 1},
              SecLevelOptions{.name = "NORMAL", .credit_factor = 2},
              SecLevelOptions{.name = "SYSOP", .credit_factor = 3}};
  Make(o);
  struct Case {
    const char* level;
    uint8_t factor;
    int64_t reads;  // record 0 as a check, then the search
  };
  const Case cases[] = {
      {"NEW", 1, 2},     // the first record matches: read a second time, then stop
      {"NORMAL", 2, 3},  {"SYSOP", 3, 4},
      {"GUEST", 3, 4},   // no such level: the last record
      {"normal", 3, 4},  // the comparison is case-sensitive
      {"NEW ", 3, 4},    // and length-sensitive
      {"", 3, 4},
  };
  for (const Case& c : cases) {
    // The counters are cleared for each case so that the reads belong to one call. NORMAL takes
    // the check read plus records 0 and 1, three in all; GUEST takes the check plus all three
    // records, four in all.
    dos::ResetCounters();
    Open_SecFile(c.level);
    EXPECT_EQ(Files().sec_level.CreditFactor(), c.factor) << '"' << c.level << '"';
    EXPECT_EQ(dos::CallCounters().reads, c.reads) << '"' << c.level << '"';
    EXPECT_TRUE(Files().sec_file.IsOpen());
  }
}

TEST_F(WildcatFilesTest, OneLevelFileAnswersEveryLevel) {
  BbsOptions o;
  o.levels = {SecLevelOptions{.name = "ONLY", .credit_factor = 9}};
  Make(o);
  Open_SecFile("ANYTHING");
  EXPECT_EQ(Files().sec_level.Name(), "ONLY");
  EXPECT_EQ(Files().sec_level.CreditFactor(), 9);
}

// --- Failure reports ------------------------------------------------------------------------

struct FailureCase {
  const char* routine;
  const char* file;   // removed (open failure) or emptied (read failure)
  void (*run)();
  const char* open_message;
  const char* read_text;
};

void RunConfig() { Open_ConfigFile(); }
// The node file's directory comes from the configuration, so a failure of NODEINFO.DAT can be
// reached only after MAKEWILD.DAT has been read.
void RunNode() {
  Open_ConfigFile();
  Open_NodeFile();
}
void RunSec() { Open_SecFile("NORMAL"); }
void RunArea() { Open_FileFile(); }
// The node file is not opened beforehand, so the update has to open it and report the failure
// itself. In the cases that run this the program ends before a credit is needed, which is why none
// is given.
void RunNodeUpdate() {
  Open_ConfigFile();
  UpDateNodeFile(nullptr);
}
void RunMasterUpdate() {
  Open_ConfigFile();
  UpDateMInfo(1, 0, 1);
}

// The two updates have their own messages for a failed open but share the read message with
// Open_NodeFile.
const FailureCase kFailureCases[] = {
    {"Open_ConfigFile", "MAKEWILD.DAT", RunConfig, msg::kConfigOpenFailed, msg::kConfigReadFailed},
    {"Open_NodeFile", "NODEINFO.DAT", RunNode, msg::kNodeOpenFailed, msg::kNodeReadFailed},
    {"Open_SecFile", "SECLEVEL.DAT", RunSec, msg::kSecOpenFailed, msg::kSecReadFailed},
    {"Open_FileFile", "FILEAREA.DAT", RunArea, msg::kAreaOpenFailed, msg::kAreaReadFailed},
    {"UpDateNodeFile", "NODEINFO.DAT", RunNodeUpdate, msg::kNodeUpdateOpenFailed,
     msg::kNodeReadFailed},
    {"UpDateMInfo", "NODEINFO.DAT", RunMasterUpdate, msg::kMasterUpdateOpenFailed,
     msg::kNodeReadFailed},
};

TEST_F(WildcatFilesTest, EveryRoutineReportsAFileThatCannotBeOpened) {
  for (const FailureCase& c : kFailureCases) {
    Make(BbsOptions{});
    fs::remove(File(c.file));
    store::Fail(0);  // the store reported nothing: number 0
    ScreenProbe::Screen s = Dies(c.run);
    ASSERT_TRUE(s.written) << c.routine;
    // The store's error number follows the message after two blanks; it is 0 because the store was
    // set to that just before.
    const std::string body = std::string(c.open_message) + "  0";
    EXPECT_EQ(s.Row(20), "Error " + body) << c.routine;
    // "Error" takes columns 1 to 5 in attribute 12, light red, and the message starts after the
    // blank, at column 7, in attribute 15, white.
    EXPECT_TRUE(s.AttrRun(20, 1, 5, 12)) << c.routine;
    EXPECT_TRUE(s.AttrRun(20, 7, body.size(), 15)) << c.routine;
    // The child wrote on row 1 before the routine ran, so an empty row means that the report
    // cleared the screen.
    EXPECT_EQ(s.Row(1), "") << c.routine;
    EXPECT_GE(s.elapsed_ms, 2000u) << c.routine;
  }
}

TEST_F(WildcatFilesTest, EveryRoutineReportsARecordThatCannotBeRead) {
  for (const FailureCase& c : kFailureCases) {
    for (size_t length : {size_t{0}, size_t{100}}) {  // empty, and shorter than one record
      Make(BbsOptions{});
      WriteFile(File(c.file), std::string(length, 'x'));
      ScreenProbe::Screen s = Dies(c.run);
      ASSERT_TRUE(s.written) << c.routine;
      // The 100 is the read error number and has nothing to do with the 100-byte file: the empty
      // file must give the same line.
      const std::string line = std::string(c.read_text) + "100";
      EXPECT_EQ(s.Row(20), line) << c.routine << " " << length;
      EXPECT_TRUE(s.AttrRun(20, 1, line.size(), 15)) << c.routine;
      EXPECT_EQ(s.Row(1), "") << c.routine;  // cleared
      EXPECT_LT(s.elapsed_ms, 2000u) << c.routine;  // no pause
    }
  }
}

TEST_F(WildcatFilesTest, ANodeWithoutARecordEndsWithTheIoErrorStop) {
  // Node 5's record would start at 5 * 238 = 1190, but the file ends at 476. Record 0 reads well,
  // so this is not the read report with exit code 0 but the I/O error stop, which ends with the
  // error number as its exit code.
  for (void (*run)() : {RunNode, RunNodeUpdate}) {
    Make(BbsOptions{}, 5);  // NODEINFO.DAT holds records 0 and 1
    const std::string before = ReadFile(File("NODEINFO.DAT"));
    ScreenProbe::Screen s = Dies(run, rt::kDiskReadError);
    ASSERT_TRUE(s.written);
    bool reported = false;
    // The test does not fix where on the screen the stop writes its line, so all 25 rows are
    // searched.
    for (int r = 1; r <= 25; ++r) {
      reported |= s.Row(r).find("Runtime error 100") != std::string::npos;
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(ReadFile(File("NODEINFO.DAT")), before);  // nothing written, no size change
  }
}

TEST_F(WildcatFilesTest, AreaZeroHasNoRecord) {
  Make(BbsOptions{});
  Open_FileFile();
  // Area n is record n - 1: area 0 would lie before the start of the file, and area 4 would be
  // record 3 where the last is 2.
  Dies([] { ReadFileArea(0); }, rt::kDiskReadError);
  Dies([] { ReadFileArea(4); }, rt::kDiskReadError);  // three areas
}

// --- PWLIST's readers ------------------------------------------------------------------------

TEST_F(WildcatFilesTest, PwListReadsMakeWildFromTheCurrentDirectoryAndNodeInfoRecordZero) {
  BbsOptions o;
  o.highest_area = 12;
  o.master.file_count = 77;
  Make(o);
  fs::path saved = fs::current_path();
  fs::current_path(bbs_.root);
  PwListReadMakeWild();
  // The old directory is back before PwListReadNodeInfo runs, so only the MAKEWILD.DAT reader
  // depends on the current directory.
  fs::current_path(saved);
  EXPECT_EQ(Files().config.HighestArea(), 12);
  EXPECT_FALSE(Files().config_file.IsOpen());
  PwListReadNodeInfo();
  EXPECT_EQ(Files().master.FileCount(), 77);
  EXPECT_FALSE(Files().node_file.IsOpen());
}

TEST_F(WildcatFilesTest, PwListReaderFailures) {
  Make(BbsOptions{});
  const std::string root = bbs_.root;
  store::Fail(0);
  {  // MAKEWILD.DAT missing in the current directory (the home directory is not looked at)
    TempDir elsewhere;
    std::string where = elsewhere.path();
    ScreenProbe::Screen s = Dies([where] {
      // The change of directory happens inside the child, so the test process stays where it is
      // and has nothing to restore.
      fs::current_path(where);
      PwListReadMakeWild();
    });
    EXPECT_EQ(s.Row(20), std::string("* ERROR * ") + msg::kPwListNoMakeWild + "0");
    // "* ERROR * " is ten characters long with its closing blank, so the message begins at column
    // 11. The run checked next is one longer than the message because of the digit 0.
    EXPECT_TRUE(s.AttrRun(20, 1, 10, 12));
    EXPECT_TRUE(s.AttrRun(20, 11, std::string(msg::kPwListNoMakeWild).size() + 1, 15));
    EXPECT_EQ(s.Row(1), "was on the screen");  // not cleared
  }
  {  // MAKEWILD.DAT unreadable: not cleared either
    WriteFile(root + "MAKEWILD.DAT", "");
    ScreenProbe::Screen s = Dies([root] {
      fs::current_path(root);
      PwListReadMakeWild();
    });
    EXPECT_EQ(s.Row(20), std::string(msg::kPwListMakeWildReadFailed) + "100");
    EXPECT_TRUE(s.AttrRun(20, 1, s.Row(20).size(), 15));
    EXPECT_EQ(s.Row(1), "was on the screen");
  }
  // The block above emptied MAKEWILD.DAT, so the node cases need a new installation. The path
  // below is taken after this call because Make changes bbs_.root.
  Make(BbsOptions{});
  const std::string nodeinfo = File("NODEINFO.DAT");
  auto read_node = [] {
    Open_ConfigFile();
    PwListReadNodeInfo();
  };
  {
    // Renaming the file hides it and keeps its contents, so it can be put back at the end of the
    // block.
    fs::rename(nodeinfo, nodeinfo + ".away");
    ScreenProbe::Screen s = Dies(read_node);
    EXPECT_EQ(s.Row(20), std::string("* ERROR * ") + msg::kPwListNoNodeInfo + "0");
    EXPECT_EQ(s.Text(20, 11, 37), std::string(msg::kPwListNoNodeInfo) + "0");  // trailing blank
    fs::rename(nodeinfo + ".away", nodeinfo);
  }
  {
    WriteFile(nodeinfo, std::string(10, 'x'));
    ScreenProbe::Screen s = Dies(read_node);
    EXPECT_EQ(s.Row(20), std::string(msg::kPwListNodeInfoReadFailed) + "100");
    EXPECT_TRUE(s.AttrRun(20, 1, s.Row(20).size(), 15));
    EXPECT_EQ(s.Row(1), "");  // cleared
  }
}

// --- Updates ----------------------------------------------------------------------------------

TEST_F(WildcatFilesTest, UpDateNodeFileRereadsCreditsAndKeepsEveryOtherByte) {
  BbsOptions o;
  // A non-zero fill in the unused bytes makes a rewrite that drops or clears them visible in the
  // byte comparison at the end.
  o.reserved_fill = 0xA5;
  // 86000 is 400 seconds before midnight, so the credit of 1680 has to change the date as well.
  // Node 2 is there to show that the neighbouring record is left alone.
  o.nodes = {NodeOptions{.number = 1, .logon_time = 86000},
             NodeOptions{.number = 2, .caller_name = "OTHER NODE"}};
  Make(o, 2);
  Environment().node_number = 1;
  Open_ConfigFile();
  Open_NodeFile();
  const uint16_t date = Files().node.LogonDate();

  // Wildcat! changes the record after start-up: a reserved byte and the connect speed.
  std::string disk = ReadFile(File("NODEINFO.DAT"));
  // Node 1's record starts at byte 238, after record 0. These changes reach the disk after
  // Open_NodeFile has read the record, so an update that wrote back its older copy would undo
  // them.
  disk[238 + 125] = 0x5A;
  disk[238 + 118] = 0x60;  // 2400 = 0x0960
  disk[238 + 119] = 0x09;
  disk[238 + 120] = 0;
  disk[238 + 121] = 0;
  WriteFile(File("NODEINFO.DAT"), disk);

  int32_t seen_speed = 0;
  Open_SecFile("NORMAL");  // the credit's own: the update leaves it as it is
  UpDateNodeFile([&](const NodeInfoRecord& record) {
    seen_speed = record.ConnectSpeed();
    return 1680;
  });
  EXPECT_EQ(seen_speed, 2400);  // the re-read record
  EXPECT_TRUE(Files().sec_file.IsOpen());
  CloseSecFile();
  // The node file stays open after this update, unlike UpDateMInfo, which closes it.
  EXPECT_TRUE(Files().node_file.IsOpen());
  EXPECT_EQ(rt::FileMode(), 64);

  std::string after = ReadFile(File("NODEINFO.DAT"));
  ASSERT_EQ(after.size(), disk.size());
  NodeInfoRecord written;
  std::copy(after.begin() + 238, after.begin() + 476, written.bytes.begin());
  // 86000 + 1680 = 87680, one day and 1280 seconds.
  EXPECT_EQ(written.LogonDate(), static_cast<uint16_t>(date + 1));
  EXPECT_EQ(written.LogonTime(), 1280);
  for (size_t i = 0; i < after.size(); ++i) {
    // The credit may change six bytes only: the date at 134 and 135 and the time at 136 to 139.
    // Everything else, records 0 and 2 included, must match what was on disk just before the
    // update.
    bool credited = i >= 238 + 134 && i < 238 + 140;
    if (!credited) {
      EXPECT_EQ(after[i], disk[i]) << "byte " << i;
    }
  }
  CloseNodeFile();
}

TEST_F(WildcatFilesTest, UpDateNodeFileWithoutCreditWritesTheRecordBackUnchanged) {
  BbsOptions o;
  o.reserved_fill = 0x3C;
  Make(o);
  Open_ConfigFile();
  const std::string before = ReadFile(File("NODEINFO.DAT"));
  // A credit of 0 still goes through the re-read and the write, so the whole file is compared to
  // show that neither changes a byte.
  UpDateNodeFile([](const NodeInfoRecord&) { return 0; });
  EXPECT_EQ(ReadFile(File("NODEINFO.DAT")), before);
}

struct MasterCase {
  uint16_t downloads, uploads;
  int32_t files;
  int32_t add_files;
  uint16_t add_downloads, add_uploads;
  uint16_t new_downloads, new_uploads;
  int32_t new_files;
};

TEST_F(WildcatFilesTest, UpDateMInfoAddsTheCountsAndKeepsEveryOtherByte) {
  const MasterCase cases[] = {
      {10, 65535, 500, 2, 0, 2, 10, 1, 502},        // SETTLEDL: 65535 + 2 uploads gives 1
      {65535, 3, 500, 0, 1, 0, 0, 3, 500},          // SETTLEUL: downloads wrap too
      {0, 0, 0x7FFFFFFF, 1, 0, 1, 0, 1, INT32_MIN},  // the 32-bit count wraps
      {7, 8, 9, 0, 0, 0, 7, 8, 9},
  };
  for (const MasterCase& c : cases) {
    BbsOptions o;
    o.reserved_fill = 0xC3;
    // The maker takes files, downloads, uploads, while MasterCase lists the files last; the order
    // is turned round here.
    o.master = {c.files, c.downloads, c.uploads};
    Make(o);
    Open_ConfigFile();
    // Opening and closing first means that the update starts from a file object that has already
    // been used and must open it again.
    Open_NodeFile();
    CloseNodeFile();
    const std::string before = ReadFile(File("NODEINFO.DAT"));
    UpDateMInfo(c.add_files, c.add_downloads, c.add_uploads);
    EXPECT_FALSE(Files().node_file.IsOpen());
    EXPECT_EQ(rt::FileMode(), 64);
    const std::string after = ReadFile(File("NODEINFO.DAT"));
    ASSERT_EQ(after.size(), before.size());
    MasterInfoRecord m;
    std::copy(after.begin(), after.begin() + 238, m.bytes.begin());
    EXPECT_EQ(m.DownloadCount(), c.new_downloads);
    EXPECT_EQ(m.UploadCount(), c.new_uploads);
    EXPECT_EQ(m.FileCount(), c.new_files);
    for (size_t i = 0; i < after.size(); ++i) {
      // Four bytes from 47 hold the file count, and two each from 59 and 61 hold the downloads and
      // uploads. Bytes 51 to 58 lie between them and must stay as they were.
      bool counted = (i >= 47 && i < 51) || (i >= 59 && i < 63);
      if (!counted) {
        EXPECT_EQ(after[i], before[i]) << "byte " << i;
      }
    }
  }
}

TEST_F(WildcatFilesTest, UpDateMInfoWaitsForAnotherNodesLockOnRecordZero) {
  Make(BbsOptions{});
  Open_ConfigFile();
  // The other node is played by a second handle in this same process, so the test works only while
  // a lock belongs to the handle that took it and not to the process.
  dos::Handle other = dos::kNoHandle;
  ASSERT_EQ(dos::Open(File("NODEINFO.DAT"), dos::kReadWrite | dos::kDenyNone, other), 0);
  ASSERT_EQ(dos::Lock(other, 0, MasterInfoRecord::kSize), 0);
  // The other node lets go after a few of our waits.
  static int waits;
  // The hook is a lambda that captures nothing, so what it uses has to be static. Statics outlive
  // the test body, so both are set afresh before the hook is added.
  static dos::Handle holder;
  waits = 0;
  holder = other;
  // UpDateMInfo runs the safe points while it waits for the lock. On the third one the hook
  // releases record 0, which lets the update go on; without it the wait would have nobody to end
  // it.
  platform::idle::HookId hook = platform::idle::AddSafePoint([] {
    if (++waits == 3) dos::Unlock(holder, 0, MasterInfoRecord::kSize);
  });
  UpDateMInfo(0, 0, 1);
  // The hook must go before the test ends, or later waits would keep counting and run the unlock
  // on a handle that is closed by then.
  platform::idle::RemoveSafePoint(hook);
  EXPECT_GE(waits, 3);
  // Our lock is gone again: the other handle can take it.
  EXPECT_EQ(dos::Lock(other, 0, MasterInfoRecord::kSize), 0);
  EXPECT_EQ(dos::Unlock(other, 0, MasterInfoRecord::kSize), 0);
  dos::Close(other);
  MasterInfoRecord m;
  std::string after = ReadFile(File("NODEINFO.DAT"));
  std::copy(after.begin(), after.begin() + 238, m.bytes.begin());
  EXPECT_EQ(m.UploadCount(), 1);
}

TEST_F(WildcatFilesTest, TwoNodesUpdatingRecordZeroLoseNothing) {
  Make(BbsOptions{});
  constexpr int kNodes = 2;
  constexpr int kUpdates = 200;
  std::vector<pid_t> children;
  for (int n = 0; n < kNodes; ++n) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child drops the state copied from its parent and opens files of its own, so the two
    // children do not share a handle or a file position. It leaves through _exit, which skips the
    // rest of the test and the parent's clean-up.
    if (pid == 0) {
      platform::clock::SetVirtualDelays(false);  // really wait for the other node
      ForgetWildcatFilesState();
      Open_ConfigFile();
      for (int i = 0; i < kUpdates; ++i) UpDateMInfo(1, 1, 1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that stopped on an error, such as a lock it could not get, would also leave the
    // counts short; its exit code tells that apart from a lost update.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  MasterInfoRecord m;
  std::string after = ReadFile(File("NODEINFO.DAT"));
  std::copy(after.begin(), after.begin() + 238, m.bytes.begin());
  // Two children with 200 updates each must give exactly 400. If both read the same old count
  // before either wrote, one addition would vanish and the total would be lower.
  EXPECT_EQ(m.UploadCount(), kNodes * kUpdates);
  EXPECT_EQ(m.DownloadCount(), kNodes * kUpdates);
  EXPECT_EQ(m.FileCount(), kNodes * kUpdates);
}

}  // namespace
}  // namespace quillon::node
