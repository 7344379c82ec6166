// Tests of the database check, and of several nodes updating the same records at once.
#include "common/database_check.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/db_testing.h"
#include "common/file_db_access.h"
#include "common/user_db_access.h"
#include "platform/idle.h"

namespace quillon::db {
namespace {

class DatabaseCheckTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    OpenUserDatabase();
    OpenFileDatabase();
  }

  // A few users and files, one of them with an attached text over three sections.
  void Populate() {
    for (const char* name : {"JOHN SMITH", "JANE DOE", "MADONNA"}) {
      UserRecord u = MakeUser(name);
      AddUser(u);
    }
    FileRecord a = MakeFile("ONE.ZIP", 1);
    ASSERT_TRUE(a.SetKeyword(1, "FIRST"));
    ASSERT_TRUE(AddFileRecord(a));
    FileRecord b = MakeFile("TWO.ZIP", 2);
    ASSERT_TRUE(b.SetAttach(std::string(700, 'd')));
    ASSERT_TRUE(b.SetUploader(""));
    ASSERT_TRUE(AddFileRecord(b));
    FileRecord c = MakeFile("THREE.ZIP", 2);
    c.SetFlags(FileRecord::kHasPassword);
    ASSERT_TRUE(AddFileRecord(c));
  }

  DatabaseCheck Users() {
    CloseAllDatabases();
    return CheckUserDatabase(Path("ALLUSERS"));
  }
  DatabaseCheck Files() {
    CloseAllDatabases();
    return CheckFileDatabase(Path("ALLFILES"));
  }
};

std::string Joined(const DatabaseCheck& c) {
  std::string out;
  for (const std::string& p : c.problems) out += p + "\n";
  return out;
}

TEST_F(DatabaseCheckTest, CleanAfterAddsAndUpdates) {
  Populate();
  RecordDownload("TWO.ZIP");
  FileRecord one;
  int32_t ref = 0;
  ASSERT_TRUE(FindFile("ONE.ZIP", ref));
  ASSERT_TRUE(ReadFileRecord(ref, one));
  ASSERT_TRUE(one.SetKeyword(1, "CHANGED"));
  ASSERT_TRUE(UpdateFileRecord(one, "ONE.ZIP"));
  ApplyDownloadTotals("JANE DOE", 5, 1);
  DatabaseCheck users = Users();
  EXPECT_TRUE(users.Clean()) << Joined(users);
  EXPECT_EQ(users.records, 3);
  DatabaseCheck files = CheckFileDatabase(Path("ALLFILES"));
  EXPECT_TRUE(files.Clean()) << Joined(files);
  EXPECT_EQ(files.records, 3);  // the continuation sections are no records of their own
}

TEST_F(DatabaseCheckTest, ReadsFileRecordsWholeThroughTheirChains) {
  Populate();
  CloseAllDatabases();
  std::vector<FoundRecord> records;
  std::string error;
  ASSERT_TRUE(ReadFileRecords(Path("ALLFILES"), records, error)) << error;
  ASSERT_EQ(records.size(), 3u);
  bool found = false;
  for (const FoundRecord& r : records) {
    FileRecord f;
    std::copy(r.bytes.begin(), r.bytes.end(), f.bytes.begin());
    if (f.FileName() != "TWO.ZIP") continue;
    found = true;
    EXPECT_EQ(r.bytes.size(), 991u);
    EXPECT_EQ(f.Attach(), std::string(700, 'd'));
  }
  EXPECT_TRUE(found);
}

TEST_F(DatabaseCheckTest, ReportsADeletedKeyEntry) {
  Populate();
  int32_t ref = 0;
  ASSERT_TRUE(FindFile("ONE.ZIP", ref));
  ASSERT_TRUE(LockDatabase(DatabaseSlot::File));
  store::DeleteKey(Handle(DatabaseSlot::File), 6, ref, KeywordKey("FIRST"));
  ASSERT_TRUE(store::StoreStatus.ok);
  UnlockDatabase(DatabaseSlot::File);
  DatabaseCheck files = Files();
  ASSERT_EQ(files.problems.size(), 1u) << Joined(files);
  EXPECT_EQ(files.problems[0].rfind("key 6: record " + std::to_string(ref) + " is not indexed", 0),
            0u);
}

TEST_F(DatabaseCheckTest, ReportsARecordChangedBehindTheIndex) {
  Populate();
  int32_t ref = UserRefOf("MADONNA");
  UserRecord u = MakeUser("CHER");
  ASSERT_TRUE(LockDatabase(DatabaseSlot::User));
  store::PutRecord(Handle(DatabaseSlot::User), ref, u.bytes.data());
  ASSERT_TRUE(store::StoreStatus.ok);
  UnlockDatabase(DatabaseSlot::User);
  DatabaseCheck users = Users();
  // Keys 1 and 2 of CHER are missing, and MADONNA's entries match no record.
  EXPECT_EQ(users.problems.size(), 4u) << Joined(users);
}

// --- Several nodes at once ------------------------------------------------------------------

// Each node runs as its own process on the shared databases; a lock conflict waits a few
// real milliseconds per retry (the back-off itself is virtual), so retries interleave with
// the other nodes' work without the test waiting seconds.
class MultiNodeTest : public testing::DatabaseTest {
 protected:
  static constexpr int kNodes = 8;
  static constexpr int kRounds = 25;
  static constexpr int kFiles = 3;
  static constexpr int kUsers = 2;

  MultiNodeTest() { start_databases_ = false; }

  static std::string FileName(int i) { return "SHARED" + std::to_string(i) + ".ZIP"; }
  static std::string UserName(int i) { return "CALLER NUMBER" + std::to_string(i); }

  // One node's run: every round counts a download and a caller's download totals.
  [[noreturn]] static void RunNode(int node) {
    store::ResetEngineForTests();
    ForgetDatabaseState();
    ExitExpected() = false;  // a fatal error in a node ends it with 99
    platform::rt::SetExitProcedure(ExitGuard);
    platform::clock::Randomize(static_cast<uint32_t>(node));
    platform::idle::AddSafePoint([] { ::usleep(3000); });
    node::Environment().node_number = static_cast<uint8_t>(node);
    node::Files().config.bytes[380] = 2;
    StartDatabases();
    if (!store::AllocVarRecBuffer(512)) ::_exit(3);
    OpenUserDatabase();
    OpenFileDatabase();
    for (int round = 0; round < kRounds; ++round) {
      RecordDownload(FileName((node + round) % kFiles));
      ApplyDownloadTotals(UserName((node + round) % kUsers), 10, 1);
    }
    CloseAllDatabases();
    NetworkExitHandler();
    ::_exit(0);
  }
};

TEST_F(MultiNodeTest, NoUpdateIsLost) {
  // The databases are made in single-user mode, before the nodes start.
  OpenUserDatabase();
  OpenFileDatabase();
  store::AllocVarRecBuffer(512);
  SizePageBuffers();
  for (int i = 0; i < kUsers; ++i) {
    UserRecord u = MakeUser(UserName(i));
    AddUser(u);
  }
  for (int i = 0; i < kFiles; ++i) {
    FileRecord f = MakeFile(FileName(i));
    ASSERT_TRUE(f.SetAttach(std::string(400, 'x')));  // two sections each
    ASSERT_TRUE(AddFileRecord(f));
  }
  CloseAllDatabases();

  std::vector<pid_t> nodes;
  for (int n = 1; n <= kNodes; ++n) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) RunNode(n);
    nodes.push_back(pid);
  }
  for (pid_t pid : nodes) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node status " << status;
  }

  // Every call made by every node is counted.
  int file_calls[kFiles] = {}, user_calls[kUsers] = {};
  for (int n = 1; n <= kNodes; ++n) {
    for (int round = 0; round < kRounds; ++round) {
      ++file_calls[(n + round) % kFiles];
      ++user_calls[(n + round) % kUsers];
    }
  }
  OpenUserDatabase();
  OpenFileDatabase();
  for (int i = 0; i < kFiles; ++i) {
    int32_t ref = 0;
    ASSERT_TRUE(FindFile(FileName(i), ref));
    FileRecord f;
    ASSERT_TRUE(ReadFileRecord(ref, f));
    EXPECT_EQ(f.Downloads(), file_calls[i]) << FileName(i);
    EXPECT_EQ(f.Attach(), std::string(400, 'x'));
  }
  for (int i = 0; i < kUsers; ++i) {
    UserRecord u;
    ReadUser(UserRefOf(UserName(i)), u);
    EXPECT_EQ(u.DownloadCountA(), user_calls[i]) << UserName(i);
    EXPECT_EQ(u.DownloadCountB(), user_calls[i]);
    EXPECT_EQ(u.DownloadKbA(), 10 * user_calls[i]);
    EXPECT_EQ(u.DownloadKbB(), 10 * user_calls[i]);
  }
  CloseAllDatabases();
  DatabaseCheck users = CheckUserDatabase(Path("ALLUSERS"));
  EXPECT_TRUE(users.Clean()) << Joined(users);
  DatabaseCheck files = CheckFileDatabase(Path("ALLFILES"));
  EXPECT_TRUE(files.Clean()) << Joined(files);
  EXPECT_EQ(files.records, kFiles);
}

}  // namespace
}  // namespace quillon::db
