// Tests of the BBS maker's options, command line and the files' shapes.
#include "tools/bbsmaker/bbsmaker.h"

#include <gtest/gtest.h>

#include "tools/tool_testing.h"
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <cstdlib>
#include <filesystem>

#include "common/database.h"
#include "common/database_check.h"
#include "common/file_db.h"
#include "common/user_db.h"
#include "common/node_env.h"
#include "common/wildcat_files.h"
#include "platform/testing.h"

namespace quillon::tools::bbsmaker {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// Uses the defaults of BbsOptions: one node numbered 1, two levels and three areas, so the file
// sizes are checked as whole multiples of each record's size. NODEINFO.DAT comes out one record
// longer than the highest node number, hence 2 records for node 1. NODE1/EP shows that a node's
// directory gets a subdirectory of its own.
TEST(BbsMaker, DefaultInstallationHasEveryFileAndDirectory) {
  TempDir dir;
  Bbs made;
  std::string error;
  ASSERT_TRUE(MakeBbs(dir.path(), BbsOptions{}, made, error)) << error;
  EXPECT_EQ(ReadFile(dir / "MAKEWILD.DAT").size(), node::MakeWildConfig::kSize);
  EXPECT_EQ(ReadFile(dir / "NODEINFO.DAT").size(), 2u * node::NodeInfoRecord::kSize);
  EXPECT_EQ(ReadFile(dir / "SECLEVEL.DAT").size(), 2u * node::SecLevelRecord::kSize);
  EXPECT_EQ(ReadFile(dir / "FILEAREA.DAT").size(), 3u * node::FileAreaRecord::kSize);
  EXPECT_TRUE(fs::is_directory(dir / "NODE1/EP"));
  EXPECT_TRUE(fs::is_directory(dir / "FILES/GENERAL"));
  EXPECT_TRUE(fs::is_directory(dir / "FILES/UPLOADS"));
  // Under the default host style no drive prefix is added, so HOMEPATH is the root itself and both
  // keep the closing "/".
  EXPECT_EQ(made.home_path, made.root);
  EXPECT_EQ(made.NodePath(1), made.root + "NODE1/");
}

// Node numbers may have gaps. The length of NODEINFO.DAT follows the highest number and not the
// count of nodes: nodes 2 and 7 give 7 + 1 = 8 records. Directories are made for the listed nodes
// only, so NODE1 must be absent.
TEST(BbsMaker, NodeInfoHoldsRecordsUpToTheHighestNode) {
  TempDir dir;
  BbsOptions o;
  o.nodes = {NodeOptions{.number = 2}, NodeOptions{.number = 7}};
  Bbs made;
  std::string error;
  ASSERT_TRUE(MakeBbs(dir.path(), o, made, error)) << error;
  EXPECT_EQ(ReadFile(dir / "NODEINFO.DAT").size(), 8u * node::NodeInfoRecord::kSize);
  EXPECT_TRUE(fs::is_directory(dir / "NODE7/EP"));
  EXPECT_FALSE(fs::exists(dir / "NODE1"));
}

TEST(BbsMaker, DosStyleWritesDrivePathsAndTheDriveMapping) {
  TempDir dir;
  BbsOptions o;
  o.style = PathStyle::kDos;
  // Given in lower case on purpose: the paths and the variable's name below must come out with
  // "D".
  o.drive = 'd';
  Bbs made;
  std::string error;
  ASSERT_TRUE(MakeBbs(dir.path(), o, made, error)) << error;
  EXPECT_EQ(made.home_path, "D:\\");
  EXPECT_EQ(made.NodePath(1), "D:\\NODE1\\");
  EXPECT_EQ(made.DirectoryText("FILES/GENERAL"), "D:\\FILES\\GENERAL\\");
  auto env = made.Environment(1);
  // An ASSERT, because env[3] is read next and would lie outside a shorter list. The order counts
  // too: the drive variable follows HOMEPATH, NODEPATH and WCNODEID.
  ASSERT_EQ(env.size(), 4u);
  EXPECT_EQ(env[3].first, "QUILLON_DRIVE_D");
  // The drive variable holds the host directory without its closing "/", while made.root has one,
  // so the slash is added before they are compared.
  EXPECT_EQ(env[3].second + "/", made.root);
  // The databases went through the drive mapping into the root.
  EXPECT_TRUE(db::CheckUserDatabase(made.user_database).Clean());
  EXPECT_EQ(db::CheckFileDatabase(made.file_database).records, 3);
}

// One row of the refusal tables in two tests below: `what` labels a failed check, and
// `message_part` needs only to occur somewhere in the error, so the rest of the wording may change
// without breaking the test.
struct RefusedCase {
  const char* what;
  BbsOptions options;
  const char* message_part;
};

// Each set of options breaks one rule and leaves the rest at the defaults, so the message found
// can only come from that rule. For example, the directory case lists one main directory and four
// extra ones, five in all where four are allowed, and area 99 is asked for where three areas
// exist.
TEST(BbsMaker, RefusesWhatCannotBeWritten) {
  BbsOptions long_name;
  long_name.nodes[0].caller_name = std::string(26, 'A');
  BbsOptions twice;
  // Both entries are default nodes, so both carry number 1.
  twice.nodes = {NodeOptions{}, NodeOptions{}};
  BbsOptions zero;
  zero.nodes[0].number = 0;
  BbsOptions long_dir;
  long_dir.areas = {{"Deep", std::string(80, 'D'), {}}};
  BbsOptions many_dirs;
  many_dirs.areas = {{"Many", "A", {"B", "C", "D", "E"}}};
  BbsOptions no_area;
  no_area.files = {FileOptions{.name = "A.ZIP", .area = 99}};
  const RefusedCase cases[] = {
      {"file in area 99", no_area, "area 99"},
      {"caller name of 26", long_name, "caller name"},
      {"node twice", twice, "twice"},
      {"node 0", zero, "1 to 255"},
      {"area directory too long", long_dir, "area directory"},
      {"five directories", many_dirs, "four"},
  };
  // Every case gets a new directory, so that is_empty speaks for this case alone. It holds only
  // while MakeBbs checks its options before it creates the first file or directory.
  for (const RefusedCase& c : cases) {
    TempDir dir;
    Bbs made;
    std::string error;
    EXPECT_FALSE(MakeBbs(dir.path(), c.options, made, error)) << c.what;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.what << ": " << error;
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.what << ": checked before anything is written";
  }
}

// The obstacle can't be seen from the options, so this reaches the clean-up after a failed write
// and not the checks before it. What was there before the call has to stay: the file NODE1 must be
// the single entry left.
TEST(BbsMaker, AFailureWhileWritingRemovesWhatWasMade) {
  TempDir dir;
  // A file where node 1's directory belongs: found only when writing.
  WriteFile(dir / "NODE1", "in the way");
  Bbs made;
  std::string error;
  EXPECT_FALSE(MakeBbs(dir.path(), BbsOptions{}, made, error));
  EXPECT_NE(error.find("NODE1"), std::string::npos) << error;
  std::vector<std::string> left;
  // The walk is recursive, so a leftover at any depth is listed, such as an empty FILES/GENERAL.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    left.push_back(fs::relative(entry.path(), dir.path()).string());
  }
  // The file areas' directories were made before; they went again.
  EXPECT_EQ(left, std::vector<std::string>{"NODE1"});
}

// The caller is renamed so that a fixed uploader name in the samples would be caught: it would be
// missing from the set of user names read back from ALLUSERS. The second half compares each file's
// time on disk with the date and time in its record.
TEST(BbsMaker, SampleFilesAreTheCallersUploadsDatedAsTheirRecords) {
  TempDir dir;
  BbsOptions o;
  o.nodes[0].caller_name = "ANN SMITH";
  Bbs made;
  std::string error;
  ASSERT_TRUE(MakeBbs(dir.path(), o, made, error)) << error;
  std::vector<db::FoundRecord> users, files;
  ASSERT_TRUE(db::ReadUserRecords(made.user_database, users, error)) << error;
  ASSERT_TRUE(db::ReadFileRecords(made.file_database, files, error)) << error;
  std::set<std::string> names;
  for (const db::FoundRecord& r : users) {
    db::UserRecord u;
    // The stored record and the UserRecord buffer may differ in length, since a user record grows
    // with the extension count. Copying the smaller of the two sizes keeps both ends within
    // bounds.
    std::copy_n(r.bytes.begin(), std::min(r.bytes.size(), u.bytes.size()), u.bytes.begin());
    names.insert(u.UserName());
  }
  int uploaded = 0;
  for (const db::FoundRecord& r : files) {
    db::FileRecord f;
    std::copy_n(r.bytes.begin(), std::min(r.bytes.size(), f.bytes.size()), f.bytes.begin());
    // A file without an uploader is passed over here, but its date on disk is still checked below.
    if (!f.Uploader().empty()) {
      ++uploaded;
      EXPECT_TRUE(names.contains(f.Uploader())) << f.FileName() << " by " << f.Uploader();
    }
    // DOS file times are local; the tests run with TZ=UTC.
    const std::string path = made.HostPath(o.areas[f.Area() - 1].directory) + f.FileName();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    std::tm tm{};
    ::localtime_r(&st.st_mtime, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 1 May 1993 arrives as 93, 4, 1 and becomes
    // DayNumber(1993, 5, 1).
    EXPECT_EQ(node::DayNumber(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday), f.FileDate()) << path;
    // Records hold the time as seconds after midnight, so 12:00:00 must read back as 12 * 3600 =
    // 43200.
    EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, f.FileTime()) << path;
  }
  // Keeps the loop from passing with nothing compared: exactly two of the three samples must name
  // an uploader.
  EXPECT_EQ(uploaded, 2);
}

// Covers how users are merged and how long their records are. The two spellings of ANN SMITH
// become one user, so with BOB JONES and the listed CAROL KING there are 3 records from 4 names.
TEST(BbsMaker, DatabasesHoldTheCallersAndTheSampleFiles) {
  TempDir dir;
  BbsOptions o;
  o.nodes = {NodeOptions{.number = 1, .caller_name = "ANN SMITH"},
             NodeOptions{.number = 2, .caller_name = "ann smith"},  // one user
             NodeOptions{.number = 3, .caller_name = "BOB JONES", .security = "SYSOP"}};
  o.users = {UserOptions{.name = "CAROL KING", .second_name = "CK"}};
  o.extension_count = 2;
  Bbs made;
  std::string error;
  ASSERT_TRUE(MakeBbs(dir.path(), o, made, error)) << error;
  EXPECT_EQ(made.user_database, made.root + "ALLUSERS");
  EXPECT_EQ(made.file_database, made.root + "ALLFILES");
  const db::DatabaseCheck users = db::CheckUserDatabase(made.user_database);
  // gtest evaluates the streamed text only when the check fails, so front() is not called on the
  // empty list of a database without problems.
  EXPECT_TRUE(users.Clean()) << users.problems.front();
  EXPECT_EQ(users.records, 3);
  // The data file is one record length longer than its users need: 3 users give 4 lengths. The
  // extension count of 2 must be passed to Length, because it changes the size of a record.
  EXPECT_EQ(ReadFile(dir / "ALLUSERS.DAT").size(), 4u * db::UserRecord::Length(2));
  const db::DatabaseCheck files = db::CheckFileDatabase(made.file_database);
  EXPECT_TRUE(files.Clean()) << files.problems.front();
  EXPECT_EQ(files.records, static_cast<int32_t>(SampleFiles().size()));
  // Area numbers start at 1 and the vector at 0, hence the - 1. The size on disk has to equal the
  // size in the options, as the record states that same number.
  for (const FileOptions& f : SampleFiles()) {
    const std::string path = made.HostPath(o.areas[f.area - 1].directory) + f.name;
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(f.size));
  }
}

// The environment and the database layer keep their state per process, and MakeBbs uses both while
// it writes. The test plants values first and expects them back afterwards, with every database
// slot closed.
TEST(BbsMaker, LeavesTheCallersStateAsItWas) {
  TempDir dir;
  node::ForgetEnvironmentState();
  // 9 is no node of the default installation, so a node number left behind by MakeBbs would show.
  node::Environment().node_number = 9;
  db::ForgetDatabaseState();
  db::SetProgram(Program::kPwList);
  Bbs made;
  std::string error;
  ASSERT_TRUE(MakeBbs(dir.path(), BbsOptions{}, made, error)) << error;
  EXPECT_EQ(node::Environment().node_number, 9);
  EXPECT_EQ(db::Databases().program, Program::kPwList);
  for (const db::SlotState& s : db::Databases().slots) EXPECT_FALSE(s.open);
  // Clears the planted values again, so that later tests in this process don't start from them.
  node::ForgetEnvironmentState();
  db::ForgetDatabaseState();
}

// Only the two databases depend on this switch. The configuration files are still written, and the
// sample files, on by default, don't cause a refusal.
TEST(BbsMaker, WithoutDatabasesWritesNeither) {
  TempDir dir;
  BbsOptions o;
  o.databases = false;
  Bbs made;
  std::string error;
  ASSERT_TRUE(MakeBbs(dir.path(), o, made, error)) << error;
  EXPECT_FALSE(fs::exists(dir / "ALLUSERS.DAT"));
  EXPECT_FALSE(fs::exists(dir / "ALLFILES.DAT"));
  EXPECT_TRUE(fs::exists(dir / "MAKEWILD.DAT"));
}

// Rules that concern the databases. Names are compared without regard to case: "readme.txt"
// collides with the sample README.TXT, "jane roe" with "JANE ROE" and "ab" with "AB". Several
// limits are tried just past their edge: area 4 of 3, a keyword of 11 characters, 7 keywords where
// 6 fit, and 2049 bytes of attached text.
TEST(BbsMaker, RefusesDatabasesItCannotWrite) {
  BbsOptions same_file;
  same_file.files = {FileOptions{.name = "readme.txt"}};  // a sample file in other case
  BbsOptions no_area;
  no_area.files = {FileOptions{.name = "X.ZIP", .area = 4}};
  BbsOptions same_user;
  same_user.users = {UserOptions{.name = "JANE ROE"}, UserOptions{.name = "jane roe"}};
  BbsOptions same_second;
  same_second.users = {UserOptions{.name = "A B", .second_name = "AB"},
                       UserOptions{.name = "C D", .second_name = "ab"}};
  BbsOptions long_keyword;
  long_keyword.files = {FileOptions{.name = "K.ZIP", .keywords = {"ELEVENCHARS"}}};
  BbsOptions seven;
  seven.files = {FileOptions{.name = "S.ZIP", .keywords = {"A", "B", "C", "D", "E", "F", "G"}}};
  BbsOptions big_attach;
  big_attach.files = {FileOptions{.name = "T.ZIP", .attach = std::string(2049, 'a')}};
  const RefusedCase cases[] = {
      {"a file name twice", same_file, "README.TXT is given twice"},
      {"an unknown area", no_area, "area 4"},
      {"a user twice", same_user, "given twice"},
      {"a second name twice", same_second, "second name"},
      {"a keyword of eleven", long_keyword, "keyword"},
      {"seven keywords", seven, "six keywords"},
      {"attached text of 2049", big_attach, "attached text"},
  };
  for (const RefusedCase& c : cases) {
    TempDir dir;
    Bbs made;
    std::string error;
    EXPECT_FALSE(MakeBbs(dir.path(), c.options, made, error)) << c.what;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.what << ": " << error;
    EXPECT_FALSE(fs::exists(dir / "ALLUSERS.DAT")) << c.what;
  }
}

// A second run over the same root must fail and leave the first run's data byte for byte as it
// was. The clean-up after a failure must therefore not remove files that an earlier call made.
TEST(BbsMaker, NeverOverwritesADatabase) {
  TempDir dir;
  Bbs made;
  std::string error;
  ASSERT_TRUE(MakeBbs(dir.path(), BbsOptions{}, made, error)) << error;
  const std::string users = ReadFile(dir / "ALLUSERS.DAT");
  EXPECT_FALSE(MakeBbs(dir.path(), BbsOptions{}, made, error));
  EXPECT_NE(error.find("exists already"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(dir / "ALLUSERS.DAT"), users);
}

TEST(BbsMaker, AFailureOfTheDatabaseLayerComesBackAsAMessage) {
  TempDir dir;
  // A directory where the store wants its shared-access file: the layer's fatal error.
  fs::create_directories(dir / "ALLUSERS.DIA");
  Bbs made;
  std::string error;
  EXPECT_FALSE(MakeBbs(dir.path(), BbsOptions{}, made, error));
  EXPECT_NE(error.find("user database"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir / "ALLUSERS.DAT"));  // nothing half made is left
  EXPECT_FALSE(fs::exists(dir / "MAKEWILD.DAT"));
  EXPECT_FALSE(fs::exists(dir / "NODE1"));
  EXPECT_TRUE(fs::is_directory(dir / "ALLUSERS.DIA"));
}

// The node's caller is still added to the generated users, so 70 + 1 = 71 records. With the
// samples off, the 250 files are the generated ones alone.
TEST(BbsMaker, GeneratesUsersAndFilesForBenchmarks) {
  TempDir dir;
  BbsOptions o;
  o.sample_files = false;
  o.generated_users = 70;
  o.generated_files = 250;
  Bbs made;
  std::string error;
  ASSERT_TRUE(MakeBbs(dir.path(), o, made, error)) << error;
  const db::DatabaseCheck users = db::CheckUserDatabase(made.user_database);
  EXPECT_TRUE(users.Clean());
  EXPECT_EQ(users.records, 71);
  const db::DatabaseCheck files = db::CheckFileDatabase(made.file_database);
  EXPECT_TRUE(files.Clean()) << files.problems.front();
  EXPECT_EQ(files.records, 250);
  EXPECT_FALSE(fs::exists(dir / "FILES/GENERAL/F0000001.ZIP"));  // records only
}

// Puts the command's name first, because the parser takes args[0] as that name and reads options
// from args[1] on.
std::vector<std::string> Args(std::initializer_list<const char*> list) {
  std::vector<std::string> args = {"makebbs"};
  for (const char* a : list) args.emplace_back(a);
  return args;
}

TEST(MakeBbsCommand, ParsesOptions) {
  BbsOptions o;
  std::string root, error;
  // Starts as true to show that the parser sets it to false itself and does not rely on the
  // caller.
  bool help = true;
  ASSERT_TRUE(ParseMakeBbsArguments(
      Args({"--dos", "e", "--nodes", "3", "--caller", "ANN SMITH", "--speed", "2400",
            "--local", "--areas", "5", "--levels", "NEW,NORMAL,SYSOP", "--credit-factor", "3",
            "--fixed-speed", "8", "--hardware-flow", "--base", "$2F8", "--network",
            "--logon-date", "2001-02-03", "/tmp/bbs"}),
      o, root, help, error))
      << error;
  EXPECT_FALSE(help);
  EXPECT_EQ(root, "/tmp/bbs");
  EXPECT_EQ(o.style, PathStyle::kDos);
  // The drive letter is raised to upper case while the options are parsed, so 'e' is stored as
  // 'E'.
  EXPECT_EQ(o.drive, 'E');
  ASSERT_EQ(o.nodes.size(), 3u);
  EXPECT_EQ(o.nodes[2].number, 3);
  EXPECT_EQ(o.nodes[2].caller_name, "ANN SMITH");
  EXPECT_EQ(o.nodes[0].connect_speed, 2400);
  EXPECT_EQ(o.nodes[0].flags, 0x1000);
  EXPECT_EQ(o.nodes[0].logon_date, node::DayNumber(2001, 2, 3));
  ASSERT_EQ(o.areas.size(), 5u);
  EXPECT_EQ(o.areas[4].directory, "FILES/AREA5");
  ASSERT_EQ(o.levels.size(), 3u);
  EXPECT_EQ(o.levels[0].name, "NEW");
  // The factor given by --credit-factor goes to SYSOP, the last of the three named levels here.
  EXPECT_EQ(o.levels[2].credit_factor, 3);
  EXPECT_EQ(o.fixed_speed_index, 8);
  // Both bits are set by separate options: --fixed-speed adds bit 0 and --hardware-flow bit 1, and
  // 1 + 2 = 3.
  EXPECT_EQ(o.serial_options, 0x03);
  // A leading "$" marks a hexadecimal number, as "0x" does in other tests.
  EXPECT_EQ(o.default_base, 0x2F8);
  EXPECT_EQ(o.network, 2);  // a type every node of a host can run
  EXPECT_TRUE(o.databases);
  EXPECT_TRUE(o.sample_files);
  // Without --file-count the parser works the master record's count out from what will be written:
  // no generated or listed files here, so the 3 samples.
  EXPECT_EQ(o.master.file_count, 3);  // the sample files
  BbsOptions typed;
  ASSERT_TRUE(ParseMakeBbsArguments(Args({"--network-type", "5", "/tmp/bbs"}), typed, root, help,
                                    error))
      << error;
  EXPECT_EQ(typed.network, 5);
}

TEST(MakeBbsCommand, ParsesTheDatabaseOptions) {
  BbsOptions o;
  std::string root, error;
  bool help = false;
  ASSERT_TRUE(ParseMakeBbsArguments(
      Args({"--files", "200000", "--users", "50", "--user", "ANN SMITH", "--user",
            "BOB JONES,SYSOP,90", "--file", "GAME.ZIP,2,5000,A game, with a comma", "--file",
            "A.TXT", "/tmp/bbs"}),
      o, root, help, error))
      << error;
  EXPECT_EQ(o.generated_files, 200000u);
  // --files turns the samples off, so the count below is 200000 generated + 2 listed = 200002.
  EXPECT_FALSE(o.sample_files);
  EXPECT_EQ(o.master.file_count, 200002);
  EXPECT_EQ(o.generated_users, 50u);
  ASSERT_EQ(o.users.size(), 2u);
  EXPECT_EQ(o.users[0].security, "NORMAL");
  EXPECT_EQ(o.users[1].name, "BOB JONES");
  EXPECT_EQ(o.users[1].security, "SYSOP");
  EXPECT_EQ(o.users[1].minutes, 90);
  ASSERT_EQ(o.files.size(), 2u);
  EXPECT_EQ(o.files[0].name, "GAME.ZIP");
  EXPECT_EQ(o.files[0].area, 2);
  EXPECT_EQ(o.files[0].size, 5000);
  // The split stops after the third comma, and all that follows is the description, so commas in
  // it survive.
  EXPECT_EQ(o.files[0].description, "A game, with a comma");
  EXPECT_EQ(o.files[1].area, 1);
  // --file has no field for the uploader; the parser fills in the caller's name, in upper case, as
  // the `lower` case below shows with ANN SMITH.
  EXPECT_EQ(o.files[1].uploader, "JOHN DOE");  // the caller

  BbsOptions lower;
  ASSERT_TRUE(ParseMakeBbsArguments(Args({"--caller", "ann smith", "--user", "bob jones,sysop",
                                          "--file", "a.txt", "/tmp/bbs"}),
                                    lower, root, help, error))
      << error;
  EXPECT_EQ(lower.nodes[0].caller_name, "ANN SMITH");
  EXPECT_EQ(lower.users[0].name, "BOB JONES");
  EXPECT_EQ(lower.users[0].security, "SYSOP");
  EXPECT_EQ(lower.files[0].uploader, "ANN SMITH");

  // Spelled as --caller, a --user is the caller's own record (level and minutes).
  BbsOptions own;
  // The spelling is compared as typed, before upper-casing. "Ann Lee" matches --caller, so it is
  // accepted and stored as ANN LEE; a different spelling of the same name is refused, as
  // RefusesBadArguments shows.
  ASSERT_TRUE(ParseMakeBbsArguments(
      Args({"--caller", "Ann Lee", "--user", "Ann Lee,SYSOP,30", "/tmp/bbs"}), own, root, help,
      error))
      << error;
  ASSERT_EQ(own.users.size(), 1u);
  EXPECT_EQ(own.users[0].name, "ANN LEE");
  EXPECT_EQ(own.users[0].minutes, 30);

  BbsOptions counted;
  ASSERT_TRUE(ParseMakeBbsArguments(Args({"--file-count", "-5", "--files", "7", "/tmp/bbs"}),
                                    counted, root, help, error))
      << error;
  // An explicit --file-count wins over the derived count, even with --files after it on the line,
  // and may be negative.
  EXPECT_EQ(counted.master.file_count, -5);
  EXPECT_EQ(counted.generated_files, 7u);

  BbsOptions none;
  ASSERT_TRUE(ParseMakeBbsArguments(Args({"--no-databases", "/tmp/bbs"}), none, root, help,
                                    error));
  EXPECT_FALSE(none.databases);
  // With the databases off no file records are written, so the derived count is 0 although
  // sample_files was not switched off.
  EXPECT_EQ(none.master.file_count, 0);
}

// Each refusal with its message, word for word: the first problem on the line is the one told.
TEST(MakeBbsCommand, RefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Some rows come in pairs to pin the order of checking: with --bogus and "--nodes 0" both
  // present, whichever stands first is reported. "--nodes --local" shows that an option takes the
  // next argument as its value, even one that looks like an option. 0x100000000 is 4294967296,
  // past the 32-bit limit. Level names are checked against the final list, so "--levels A,B" fails
  // on the node's default NORMAL though --security was never given.
  const std::vector<Case> cases = {
      {Args({}), "DIRECTORY missing"},
      {Args({"--nodes", "2"}), "DIRECTORY missing"},
      {Args({"--nodes", "0", "/tmp/x"}), "--nodes: '0' is not a number from 1 to 255"},
      {Args({"--nodes", "many", "/tmp/x"}), "--nodes: 'many' is not a number from 1 to 255"},
      {Args({"--nodes", "--local", "/tmp/x"}),
       "--nodes: '--local' is not a number from 1 to 255"},
      {Args({"--speed"}), "--speed needs a value"},
      {Args({"--caller"}), "--caller needs a value"},
      {Args({"--bogus", "/tmp/x"}), "unknown option '--bogus'"},
      {Args({"-x", "/tmp/x"}), "unknown option '-x'"},
      {Args({"/tmp/x", "--bogus", "--nodes", "0"}), "unknown option '--bogus'"},
      {Args({"--nodes", "0", "--bogus", "/tmp/x"}), "--nodes: '0' is not a number from 1 to 255"},
      {Args({"/tmp/x", "/tmp/y"}), "one DIRECTORY only (also given: /tmp/y)"},
      {Args({"/tmp/x", "-"}), "one DIRECTORY only (also given: -)"},
      {Args({"--logon-date", "1899-12-31", "/tmp/x"}),
       "--logon-date: '1899-12-31' is not a date from 1900-01-01 to 2078-12-31"},
      {Args({"--logon-date", "2001-02-03x", "/tmp/x"}),
       "--logon-date: '2001-02-03x' is not a date from 1900-01-01 to 2078-12-31"},
      {Args({"--logon-time", "86400", "/tmp/x"}),
       "--logon-time: '86400' is not a number from 0 to 86399"},
      {Args({"--dos", "CD", "/tmp/x"}), "--dos: a drive is one letter"},
      {Args({"--dos", "1", "/tmp/x"}), "--dos: a drive is one letter"},
      {Args({"--files", "-1", "/tmp/x"}), "--files: '-1' is not a number from 0 to 9999999"},
      {Args({"--users", "lots", "/tmp/x"}), "--users: 'lots' is not a number from 0 to 9999999"},
      {Args({"--file-count", "0x100000000", "/tmp/x"}),
       "--file-count: '0x100000000' is not a number from -2147483648 to 2147483647"},
      {Args({"--user"}), "--user needs a value"},
      {Args({"--user", "A B,NORMAL,many", "/tmp/x"}),
       "--user: 'many' is not a number of minutes from 0 to 65535"},
      {Args({"--user", ",NORMAL", "/tmp/x"}),
       "--user: NAME[,LEVEL[,MINUTES]] expected, not ',NORMAL'"},
      {Args({"--user", "A,NORMAL,5,X", "/tmp/x"}),
       "--user: NAME[,LEVEL[,MINUTES]] expected, not 'A,NORMAL,5,X'"},
      {Args({"--file", "X.ZIP,0", "/tmp/x"}), "--file: '0' is not an area number"},
      {Args({"--file", "X.ZIP,1,-3", "/tmp/x"}),
       "--file: '-3' is not a size from 0 to 100000000 bytes"},
      {Args({"--file", ",1", "/tmp/x"}),
       "--file: NAME[,AREA[,SIZE[,DESCRIPTION]]] expected, not ',1'"},
      {Args({"--user", "X,NOLEVEL", "/tmp/x"}),
       "--user X: no security level NOLEVEL (levels: NORMAL, SYSOP)"},
      {Args({"--security", "NOLEVEL", "/tmp/x"}),
       "--security: no security level NOLEVEL (levels: NORMAL, SYSOP)"},
      {Args({"--levels", "A,B", "/tmp/x"}),  // the node's NORMAL is gone
       "--security: no security level NORMAL (levels: A, B)"},
      {Args({"--user", "john doe", "/tmp/x"}),  // the default caller
       "--user john doe: the node's caller JOHN DOE is a user already (spell it as --caller "
       "does to set the caller's level and minutes)"},
      {Args({"--caller", "ann smith", "--user", "Ann Smith", "/tmp/x"}),
       "--user Ann Smith: the node's caller ANN SMITH is a user already (spell it as --caller "
       "does to set the caller's level and minutes)"},
      {Args({"--network-type", "8", "/tmp/x"}), "--network-type: '8' is not a number from 0 to 7"},
      {Args({"--base", "0x10000", "/tmp/x"}), "--base: '0x10000' is not a number from 0 to 65535"},
  };
  for (const Case& c : cases) {
    // New options for each row, because the parser writes into them and a value from one row could
    // alter the next.
    BbsOptions o;
    std::string root, error;
    bool help = false;
    EXPECT_FALSE(ParseMakeBbsArguments(c.args, o, root, help, error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

// Every option the help names is taken, with a value where it names one.
TEST(MakeBbsCommand, EveryOptionOfTheHelpIsTaken) {
  const std::string help_text = kMakeBbsHelp;
  int seen = 0;
  // An option counts only when it begins a line after exactly two spaces, so options mentioned
  // inside a description are not picked up.
  for (size_t at = help_text.find("\n  --"); at != std::string::npos;
       at = help_text.find("\n  --", at + 1)) {
    // Skips the newline and the two spaces, so `start` points at the first "-".
    const size_t start = at + 3;
    const size_t end = help_text.find_first_of(" \n", start);
    const std::string name = help_text.substr(start, end - start);
    const std::string rest = help_text.substr(end, help_text.find('\n', end) - end);
    // Tells a value's name from the description by the gap: one space and then a character means a
    // value, as in "--nodes N", while two or more spaces lead to the description. The size test
    // comes first so that rest[1] exists.
    const bool takes_value = rest.size() > 1 && rest[0] == ' ' && rest[1] != ' ';
    std::vector<std::string> args = {"makebbs", name};
    if (takes_value) {
      const bool text = name == "--dos" || name == "--caller" || name == "--security" ||
                        name == "--location" || name == "--levels" || name == "--user" ||
                        name == "--file" || name == "--logon-date";
      // Options that check their value get one that passes: --levels keeps NORMAL, which the node
      // uses by default, and --user names someone other than the default caller. Other text
      // options take "TEXT", and the numeric ones "1", which must lie within each one's range.
      args.push_back(name == "--dos"          ? "D"
                     : name == "--security"   ? "SYSOP"
                     : name == "--levels"     ? "NORMAL,SYSOP"
                     : name == "--user"       ? "ANN"
                     : name == "--file"       ? "A.ZIP"
                     : name == "--logon-date" ? "2000-01-01"
                     : text                   ? "TEXT"
                                              : "1");
    }
    args.push_back("/tmp/x");
    BbsOptions o;
    std::string root, error;
    bool help = false;
    EXPECT_TRUE(ParseMakeBbsArguments(args, o, root, help, error)) << name << ": " << error;
    EXPECT_EQ(help, name == "--help") << name;
    ++seen;
  }
  // Guards the scan itself: if the help's layout changed so that lines were no longer matched, the
  // loop would check less and still pass. Adding or removing an option in the help means changing
  // this number.
  EXPECT_EQ(seen, 34);
}

// --help succeeds without a DIRECTORY, so the check for a missing one must not apply to it.
TEST(MakeBbsCommand, HelpIsAnswered) {
  BbsOptions o;
  std::string root, error;
  bool help = false;
  ASSERT_TRUE(ParseMakeBbsArguments(Args({"--help"}), o, root, help, error));
  EXPECT_TRUE(help);
  EXPECT_EQ(std::string(kMakeBbsUsage), "quillon makebbs [OPTIONS] DIRECTORY");
}

using testing::ToolPath;
using testing::ToolRun;
ToolRun Quillon(const std::string& args) { return testing::RunTool(args, false); }

// Runs the built program, and is skipped where there is none. It covers what the parser tests
// can't: exit codes, the printed text, and whether a shell reads the printed variables back
// unchanged.
TEST(MakeBbsCommand, TheToolWritesAnInstallationAndTellsItsVariables) {
  if (ToolPath().empty() || !fs::exists(ToolPath())) GTEST_SKIP() << "quillon is not built";
  ToolRun help = Quillon("makebbs --help");
  ASSERT_EQ(help.code, 0);
  EXPECT_EQ(help.out, "usage: " + std::string(kMakeBbsUsage) + "\n\n" + kMakeBbsHelp);
  // Bad arguments end with code 2. The node number is refused while parsing, so the directory
  // named here is never created.
  EXPECT_EQ(Quillon("makebbs --nodes 0 /nonexistent").code, 2);

  TempDir dir;
  ToolRun made = Quillon("makebbs --nodes 2 --dos D '" + dir.path() + "'");
  ASSERT_EQ(made.code, 0);
  // The printed variables read back in a shell as the node's batch file needs them.
  platform::testing::WriteFile(dir / "vars", made.out);
  std::string read_back;
  // The inner shell gets the path of the saved output as $0 and sources it, with set -a exporting
  // what it sets. The bars between the values make an empty or shifted one visible. If popen
  // fails, read_back stays empty and the comparison below reports it.
  if (std::FILE* p = ::popen(("sh -c 'set -a; . \"$0\"; printf \"%s|%s|%s|%s|%s|%s|%s\" "
                              "\"$HOMEPATH\" \"$NODEPATH\" \"$WCNODEID\" \"$WCPORTID\" "
                              "\"$WCBASEID\" \"$QUILLON_UART\" \"$QUILLON_DRIVE_D/\"' '" +
                              dir.path() + "vars'").c_str(), "r")) {
    char buffer[512];
    size_t n = std::fread(buffer, 1, sizeof buffer, p);
    read_back.assign(buffer, n);
    ::pclose(p);
  }
  // The values hold characters a shell would change if they were unquoted: in $3F8 it would expand
  // $3, and it would drop backslashes. Two nodes were made, but the variables printed are node
  // 1's. The "/" added in the command makes the drive's directory comparable with dir.path().
  EXPECT_EQ(read_back, "D:\\|D:\\NODE1\\|1|1|$3F8|0x3F8,4,16550A,fd:0,telnet|" + dir.path())
      << made.out;
  // The path of BiModem.Cfg is printed behind "#", so a shell that sources the output takes it as
  // a comment.
  EXPECT_NE(made.out.find("# BiModem.Cfg, the parameter of stagedl and stageul: "
                          "D:\\BIMODEM\\BIMODEM.CFG\n"),
            std::string::npos)
      << made.out;
  EXPECT_EQ(ReadFile(dir / "BIMODEM/BIMODEM.CFG").size(), node::BiModemConfig::kSize);
  EXPECT_EQ(ReadFile(dir / "NODEINFO.DAT").size(), 3u * node::NodeInfoRecord::kSize);
  EXPECT_TRUE(fs::is_directory(dir / "NODE2/EP"));
}

}  // namespace
}  // namespace quillon::tools::bbsmaker
