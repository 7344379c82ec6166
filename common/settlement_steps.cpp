// The settlements' durable steps, each made once across a kill and a resumed run.
#include "common/settlement_steps.h"

#include "common/activity_log.h"
#include "common/database.h"
#include "common/file_db_access.h"
#include "common/user_db.h"
#include "common/user_db_access.h"
#include "door/door_console.h"
#include "platform/runtime.h"
#include "store/store.h"

namespace quillon::node {

namespace {

constexpr db::DatabaseSlot kFile = db::DatabaseSlot::File;
constexpr db::DatabaseSlot kUser = db::DatabaseSlot::User;

// The user record's counters that the totals change: upload and download counts and
// kilobytes and the minutes left (offsets 818 to 841).
constexpr size_t kTotalsFrom = db::UserRecord::kUploadCount;
constexpr size_t kTotalsTo = db::UserRecord::kDownloadKbB + 4;

std::string TotalsBytes(const db::UserRecord& user) {
  return std::string(reinterpret_cast<const char*>(user.bytes.data()) + kTotalsFrom,
                     kTotalsTo - kTotalsFrom);
}

// What a counted download changes on a file record.
bool SameCount(const db::FileRecord& a, const db::FileRecord& b) {
  return a.Downloads() == b.Downloads() && a.LastDate() == b.LastDate() &&
         a.LastTime() == b.LastTime();
}

std::string RecordBytes(const db::FileRecord& file) {
  return std::string(reinterpret_cast<const char*>(file.bytes.data()), file.StoredLength());
}

db::FileRecord RecordOf(const std::string& bytes) {
  db::FileRecord file;
  std::copy(bytes.begin(), bytes.begin() + std::min(bytes.size(), file.bytes.size()),
            file.bytes.begin());
  return file;
}

// The caller's record under the USER lock (all zero when the caller is missing).
db::UserRecord ReadCaller(const std::string& caller) {
  db::UserRecord user;
  int32_t ref = db::UserRefOf(caller);
  if (ref > 0) db::ReadUser(ref, user);
  return user;
}

// The totals of the caller, once: `apply` makes them. The state notes the counters before,
// under the lock; a resumed run that finds them changed does not add them again.
template <class Apply>
void TotalsOnce(const std::string& caller, Apply apply) {
  SettlementState& s = Settlement();
  if (s.stage >= Stage::kUserDone) return;
  const bool took = db::LockDatabase(kUser);
  const std::string now = TotalsBytes(ReadCaller(caller));
  const bool applied = Resuming() && s.stage == Stage::kUserIntent && now != s.before;
  if (!applied) {
    if (s.stage != Stage::kUserIntent) {
      s.before = now;
      s.stage = Stage::kUserIntent;
      SaveSettlement();
    }
    apply(false);
    KillPoint("totals");
  } else {
    apply(true);
  }
  if (took) db::UnlockDatabase(kUser);
  // Not saved: the next step's intent keeps it, and a kill before that finds the counters
  // changed from `before` and adds nothing again.
  s.stage = Stage::kUserDone;
  s.before.clear();
}

}  // namespace

bool ResumingRecord() { return Resuming() && Settlement().step == RecordStep::kIntent; }

void NoteIntent(Intent intent, std::string record) {
  if (ResumingRecord()) return;
  SettlementState& s = Settlement();
  s.step = RecordStep::kIntent;
  s.intent = intent;
  s.record = std::move(record);
  s.activity_size = ActivityLength();
  SaveSettlement();
  KillPoint("intent");
}

void AppendRecordActivity(std::initializer_list<std::string_view> lines) {
  if (ResumingRecord()) {
    ResumeActivity(lines, Settlement().activity_size);
  } else if (lines.size() == 1) {
    AppendActivity(*lines.begin());
  } else {
    AppendActivity(*lines.begin(), *(lines.begin() + 1));
  }
  KillPoint("logged");
}

void CountDownloadOnce(const std::string& name) {
  const bool took = db::LockDatabase(kFile);
  int32_t ref = 0;
  db::FileRecord file;
  const bool found = db::FindFile(name, ref) && db::ReadFileRecord(ref, file) &&
                     db::IsNamed(file, name);
  bool counted = false;
  if (ResumingRecord()) {
    // Counted already when the record is no longer as the note has it.
    counted = Settlement().intent == Intent::kCountDownload && found &&
              !SameCount(file, RecordOf(Settlement().record));
  } else {
    NoteIntent(found ? Intent::kCountDownload : Intent::kNoChange,
               found ? RecordBytes(file) : std::string());
  }
  if (!counted) {
    db::RecordDownload(name);
    KillPoint("counted");
  }
  if (took) db::UnlockDatabase(kFile);
}

int32_t ApplyUploadTotalsOnce(const std::string& caller, int32_t kilobytes, int16_t files,
                              int32_t kilobytes_rejected, int16_t files_rejected) {
  SettlementState& s = Settlement();
  TotalsOnce(caller, [&](bool applied) {
    if (!applied) {
      s.minutes = db::ApplyUploadTotals(caller, kilobytes, files, kilobytes_rejected,
                                        files_rejected);
      return;
    }
    // Made before the kill: the minutes they granted, worked out again.
    db::UserRecord user = ReadCaller(caller);
    Open_SecFile(user.SecLevelName());
    s.minutes = db::UploadCreditMinutes(kilobytes, Files().node.ConnectSpeed(),
                                        Files().sec_level.CreditFactor());
    CloseSecFile();
  });
  return s.minutes;
}

void ApplyDownloadTotalsOnce(const std::string& caller, int32_t kilobytes, int16_t files) {
  TotalsOnce(caller, [&](bool applied) {
    if (!applied) db::ApplyDownloadTotals(caller, kilobytes, files);
  });
}

void UpDateNodeFileOnce(const LogonCredit& credit) {
  SettlementState& s = Settlement();
  if (s.stage >= Stage::kNodeDone) return;
  UpDateNodeFile([&](const NodeInfoRecord& record) -> int32_t {
    const std::string now = std::to_string(record.LogonDate()) + " " +
                            std::to_string(record.LogonTime());
    if (Resuming() && s.stage == Stage::kNodeIntent && now != s.before) return 0;
    s.before = now;
    s.stage = Stage::kNodeIntent;
    SaveSettlement();
    return credit ? credit(record) : 0;
  });
  KillPoint("node");
  // Not saved, as the totals' end: the logon time moved from `before` says it was made.
  s.stage = Stage::kNodeDone;
  s.before.clear();
}

void UpDateMInfoOnce(int32_t files_added, uint16_t downloads_added, uint16_t uploads_added) {
  SettlementState& s = Settlement();
  if (s.stage >= Stage::kMasterDone) return;
  UpDateMInfo(files_added, downloads_added, uploads_added, [&](const MasterInfoRecord& record) {
    const std::string now = std::to_string(record.FileCount()) + " " +
                            std::to_string(record.DownloadCount()) + " " +
                            std::to_string(record.UploadCount());
    if (Resuming() && s.stage == Stage::kMasterIntent && now != s.before) return false;
    s.before = now;
    s.stage = Stage::kMasterIntent;
    SaveSettlement();
    return true;
  });
  KillPoint("master");
  // Not saved, as the totals' end: the counters raised from `before` say it was made.
  s.stage = Stage::kMasterDone;
  s.before.clear();
}

void EndSettlement() {
  CloseConfigFile();
  store::ReleasePageBuffer();
  store::ReleaseVarRecBuffer();
  db::NetworkExitHandler();
  door::Console().ClearScreen();
  door::Console().Close();
  // Last: a kill before this point finds the settlement complete, and says so to a rerun.
  FinishSettlement();
  platform::rt::Halt(0);
}

}  // namespace quillon::node
