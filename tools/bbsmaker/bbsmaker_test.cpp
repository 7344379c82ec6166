// Tests of the BBS maker's options, command line and the files' shapes.
#include "tools/bbsmaker/bbsmaker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/wildcat_files.h"
#include "platform/testing.h"

namespace quillon::tools::bbsmaker {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::TempDir;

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
  EXPECT_EQ(made.home_path, made.root);
  EXPECT_EQ(made.NodePath(1), made.root + "NODE1/");
}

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
  o.drive = 'd';
  Bbs made;
  std::string error;
  ASSERT_TRUE(MakeBbs(dir.path(), o, made, error)) << error;
  EXPECT_EQ(made.home_path, "D:\\");
  EXPECT_EQ(made.NodePath(1), "D:\\NODE1\\");
  EXPECT_EQ(made.DirectoryText("FILES/GENERAL"), "D:\\FILES\\GENERAL\\");
  auto env = made.Environment(1);
  ASSERT_EQ(env.size(), 4u);
  EXPECT_EQ(env[3].first, "QUILLON_DRIVE_D");
  EXPECT_EQ(env[3].second + "/", made.root);
}

struct RefusedCase {
  const char* what;
  BbsOptions options;
  const char* message_part;
};

TEST(BbsMaker, RefusesWhatCannotBeWritten) {
  BbsOptions long_name;
  long_name.nodes[0].caller_name = std::string(26, 'A');
  BbsOptions twice;
  twice.nodes = {NodeOptions{}, NodeOptions{}};
  BbsOptions zero;
  zero.nodes[0].number = 0;
  BbsOptions long_dir;
  long_dir.areas = {{"Deep", std::string(80, 'D'), {}}};
  BbsOptions many_dirs;
  many_dirs.areas = {{"Many", "A", {"B", "C", "D", "E"}}};
  const RefusedCase cases[] = {
      {"caller name of 26", long_name, "caller name"},
      {"node twice", twice, "twice"},
      {"node 0", zero, "1 to 255"},
      {"area directory too long", long_dir, "area directory"},
      {"five directories", many_dirs, "four"},
  };
  for (const RefusedCase& c : cases) {
    TempDir dir;
    Bbs made;
    std::string error;
    EXPECT_FALSE(MakeBbs(dir.path(), c.options, made, error)) << c.what;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.what << ": " << error;
  }
}

std::vector<std::string> Args(std::initializer_list<const char*> list) {
  std::vector<std::string> args = {"makebbs"};
  for (const char* a : list) args.emplace_back(a);
  return args;
}

TEST(MakeBbsCommand, ParsesOptions) {
  BbsOptions o;
  std::string root, error;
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
  EXPECT_EQ(o.levels[2].credit_factor, 3);
  EXPECT_EQ(o.fixed_speed_index, 8);
  EXPECT_EQ(o.serial_options, 0x03);
  EXPECT_EQ(o.default_base, 0x2F8);
  EXPECT_EQ(o.network, 1);
}

TEST(MakeBbsCommand, RefusesBadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      Args({}),
      Args({"--nodes", "0", "/tmp/x"}),
      Args({"--nodes", "many", "/tmp/x"}),
      Args({"--speed"}),
      Args({"--bogus", "/tmp/x"}),
      Args({"/tmp/x", "/tmp/y"}),
      Args({"--logon-date", "1899-12-31", "/tmp/x"}),
      Args({"--dos", "CD", "/tmp/x"}),
  };
  for (const auto& args : cases) {
    BbsOptions o;
    std::string root, error;
    bool help = false;
    EXPECT_FALSE(ParseMakeBbsArguments(args, o, root, help, error)) << args.size();
    EXPECT_FALSE(error.empty());
  }
}

TEST(MakeBbsCommand, HelpIsAnswered) {
  BbsOptions o;
  std::string root, error;
  bool help = false;
  ASSERT_TRUE(ParseMakeBbsArguments(Args({"--help"}), o, root, help, error));
  EXPECT_TRUE(help);
  EXPECT_NE(std::string(kMakeBbsHelp).find("usage: quillon makebbs"), std::string::npos);
}

// Runs the built `quillon` tool; its standard output and exit code.
struct ToolRun {
  int code = -1;
  std::string out;
};
// The tool: under QUILLON_TEST_BINARY_DIR, else beside this test's directory.
std::string ToolPath() {
  if (const char* dir = std::getenv("QUILLON_TEST_BINARY_DIR")) {
    return std::string(dir) + "/tools/quillon";
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : (self.parent_path().parent_path() / "quillon").string();
}

ToolRun Quillon(const std::string& args) {
  ToolRun run;
  const std::string tool = ToolPath();
  FILE* pipe = ::popen((tool + " " + args + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[512];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, got);
  int status = ::pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(MakeBbsCommand, TheToolWritesAnInstallationAndTellsItsVariables) {
  if (ToolPath().empty() || !fs::exists(ToolPath())) GTEST_SKIP() << "quillon is not built";
  ToolRun help = Quillon("makebbs --help");
  ASSERT_EQ(help.code, 0);
  EXPECT_EQ(help.out, kMakeBbsHelp);
  EXPECT_EQ(Quillon("makebbs --nodes 0 /nonexistent").code, 2);

  TempDir dir;
  ToolRun made = Quillon("makebbs --nodes 2 --dos D '" + dir.path() + "'");
  ASSERT_EQ(made.code, 0);
  EXPECT_NE(made.out.find("HOMEPATH=D:\\\n"), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("NODEPATH=D:\\NODE1\\\n"), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("QUILLON_DRIVE_D="), std::string::npos) << made.out;
  EXPECT_EQ(ReadFile(dir / "NODEINFO.DAT").size(), 3u * node::NodeInfoRecord::kSize);
  EXPECT_TRUE(fs::is_directory(dir / "NODE2/EP"));
}

}  // namespace
}  // namespace quillon::tools::bbsmaker
