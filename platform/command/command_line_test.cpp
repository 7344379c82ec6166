// Tests of the command interpreter: the tail taken apart, the batch file found as DOS
// finds it, and run by the shell with every argument arriving as it was sent.
#include "platform/command/command_line.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/path_search.h"
#include "platform/testing.h"

namespace quillon::platform::command {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using Words = std::vector<std::string>;

// Names a caller may choose, each of which a shell would take for more than a name (blanks
// separate arguments, so ${IFS} stands in for them).
const Words kHostileNames = {
    "a;touch${IFS}MARK_SEMI",   "a&touch${IFS}MARK_AMP",         "a|touch${IFS}MARK_PIPE",
    "`touch${IFS}MARK_TICK`",   "$(touch${IFS}MARK_DOLLAR).ZIP", "a'b\"c'\"",
    "$HOME*?[x]",               "-rf",                           "a>MARK_REDIRECT",
    "a\nb",
};

TEST(CommandTail, TakenApartAtBlanks) {
  const struct {
    const char* tail;
    bool valid;
    const char* name;
    Words arguments;
  } cases[] = {
      {"/C SCANFILE C:\\UP\\X.ZIP", true, "SCANFILE", {"C:\\UP\\X.ZIP"}},
      {"  /c scanfile \t a  b ", true, "scanfile", {"a", "b"}},
      {"/C SCANFILE", true, "SCANFILE", {}},
      {"", false, "", {}},
      {"/C", false, "", {}},
      {"SCANFILE X.ZIP", false, "", {}},
      {"/K SCANFILE", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    Command command = ParseTail(c.tail);
    EXPECT_EQ(command.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(command.name, c.name);
    EXPECT_EQ(command.arguments, c.arguments);
  }
  for (const std::string& name : kHostileNames) {
    EXPECT_EQ(ParseTail("/C SCANFILE /up/" + name).arguments, Words{"/up/" + name});
  }
}

TEST(PathSearch, DirectoriesOfADosOrAHostPath) {
  const struct {
    const char* value;
    Words directories;
  } cases[] = {
      {"C:\\BIN;D:\\UTIL\\", {"C:\\BIN", "D:\\UTIL\\"}},
      {"/usr/local/bin:/usr/bin", {"/usr/local/bin", "/usr/bin"}},
      {"C:\\BIN;/opt/scan:/usr/bin;;D:", {"C:\\BIN", "/opt/scan", "/usr/bin", "D:"}},
      {"", {}},
      {";", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dos::PathDirectories(c.value), c.directories) << c.value;
  }
  EXPECT_EQ(dos::JoinPath("", "A.BAT"), "A.BAT");
  EXPECT_EQ(dos::JoinPath("C:\\BIN", "A.BAT"), "C:\\BIN\\A.BAT");
  EXPECT_EQ(dos::JoinPath("C:", "A.BAT"), "C:A.BAT");
  EXPECT_EQ(dos::JoinPath("/usr/bin", "A.BAT"), "/usr/bin/A.BAT");
  EXPECT_EQ(dos::JoinPath("/usr/bin/", "A.BAT"), "/usr/bin/A.BAT");
}

class InterpreterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    for (const char* sub : {"cwd", "one", "two"}) std::filesystem::create_directory(dir / sub);
    std::filesystem::current_path(dir / "cwd");
  }
  void TearDown() override { std::filesystem::current_path(saved_); }
  // Runs the interpreter as its own process with `argv` after the program name.
  int Run(const Words& args, const std::string& path_value) {
    pid_t child = fork();
    if (child == 0) {
      alarm(20);
      setenv("PATH", path_value.c_str(), 1);
      std::vector<std::string> words{"quillon-command"};
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      _exit(Main(static_cast<int>(words.size()), argv.data()));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir;
  std::filesystem::path saved_;
};

TEST_F(InterpreterTest, FindsTheBatchInTheCurrentDirectoryThenAlongPath) {
  const std::string path = dir / "one" + ":" + dir / "two";
  EXPECT_EQ(FindBatch("SCANFILE", path), "");
  WriteFile(dir / "two/scanfile.bat", "");  // names match in either case
  EXPECT_EQ(FindBatch("SCANFILE", path), dir / "two/SCANFILE.BAT");
  WriteFile(dir / "one/SCANFILE.BAT", "");
  EXPECT_EQ(FindBatch("SCANFILE", path), dir / "one/SCANFILE.BAT");
  WriteFile(dir / "cwd/SCANFILE.BAT", "");
  EXPECT_EQ(FindBatch("scanfile", path), "scanfile.BAT");
  EXPECT_EQ(FindBatch("SCANFILE.BAT", path), "SCANFILE.BAT");
  EXPECT_EQ(FindBatch("SCANFILE.EXE", path), "");
  // A name with a directory is looked for there only.
  EXPECT_EQ(FindBatch(dir / "two/SCANFILE", path), dir / "two/SCANFILE.BAT");
  EXPECT_EQ(FindBatch(dir / "SCANFILE", path), "");
  std::filesystem::create_directory(dir / "cwd/DIR.BAT");
  EXPECT_EQ(FindBatch("DIR", ""), "");  // a directory is no batch file
}

TEST_F(InterpreterTest, ShellGetsTheBatchAsAPathThatIsNoOption) {
  EXPECT_EQ(ShellArguments("/bin/sh", "-X.BAT", {"-rf", "b"}),
            (Words{"/bin/sh", "./-X.BAT", "-rf", "b"}));
  EXPECT_EQ(ShellArguments("/bin/sh", dir / "one/X.BAT", {}),
            (Words{"/bin/sh", dir / "one/X.BAT"}));
}

TEST_F(InterpreterTest, BatchExitCodeAndMissingBatch) {
  WriteFile(dir / "one/SEVEN.BAT", "exit 7\n");
  EXPECT_EQ(Run({"/C SEVEN"}, dir / "one"), 7);
  EXPECT_EQ(Run({"/C", "SEVEN", "x"}, dir / "one"), 7);  // typed by hand: split up
  EXPECT_EQ(Run({"/C NONE"}, dir / "one"), 1);
  EXPECT_EQ(Run({"SEVEN"}, dir / "one"), 1);
}

TEST_F(InterpreterTest, HostileNamesArriveByteForByteAndNothingElseRuns) {
  // Each argument on a line of its own, exactly as the shell received it.
  WriteFile(dir / "cwd/SHOW.BAT",
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> ARGS.TXT; done\n"
            "printf '%s\\n' \"$#\" >> COUNT.TXT\n");
  for (const std::string& name : kHostileNames) {
    SCOPED_TRACE(name);
    std::filesystem::remove(dir / "cwd/ARGS.TXT");
    std::filesystem::remove(dir / "cwd/COUNT.TXT");
    const std::string file = "/srv/up/" + name;
    EXPECT_EQ(Run({"/C SHOW " + file + " second"}, ""), 0);
    EXPECT_EQ(ReadFile(dir / "cwd/ARGS.TXT"), file + "\nsecond\n");
    EXPECT_EQ(ReadFile(dir / "cwd/COUNT.TXT"), "2\n");
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir / "cwd")) {
    EXPECT_EQ(entry.path().filename().string().find("MARK"), std::string::npos)
        << entry.path();
  }
}

}  // namespace
}  // namespace quillon::platform::command
