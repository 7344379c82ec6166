// SETTLEDL's walk over the caller's uploads: each file's description and keywords, scan,
// add and activity lines, then the credit and the closing screen.
#include "programs/settledl/upload_settlement.h"

#include <algorithm>

#include "common/activity_log.h"
#include "common/control_characters.h"
#include "common/database.h"
#include "common/day_number.h"
#include "common/db_keys.h"
#include "common/file_db_access.h"
#include "common/node_env.h"
#include "common/settlement_journal.h"
#include "common/settlement_screens.h"
#include "common/settlement_steps.h"
#include "common/user_db_access.h"
#include "common/wildcat_files.h"
#include "door/door_console.h"
#include "platform/clock.h"
#include "platform/screen.h"
#include "programs/settledl/messages.h"
#include "programs/settledl/upload_scan.h"

namespace quillon::settledl {

namespace screen = platform::screen;

namespace {

// Turns the received files named in a transfer log into file database records and credits the
// caller for them. RunSettleDl prepares node, databases and log; RunUploadSettlement then walks
// the log and hands completed, received records to SettleUpload, which gathers description,
// keywords and scan result into an Upload for AddUploadedFile. One UploadTally travels by
// reference through that chain: SettleUpload raises it, AddUploadedFile takes a duplicate back
// out, and the walk turns its bytes into kilobytes. The credit and the closing screen come last
// because they use those final figures.
constexpr size_t kStoredDescription = 60;
constexpr size_t kMaxLoggedPath = 80;
constexpr uint8_t kLightRed = 12, kLightGreen = 10, kLightCyan = 11, kWhite = 15;

std::string Cut(std::string_view text, size_t n) { return std::string(text.substr(0, n)); }

void ShowDuplicate(const std::string& name) {
  screen::WriteAt(12, 1, kLightRed, msg::kDuplicateLabel);
  screen::WriteAt(12, 11, kLightCyan, msg::kDuplicateFile);
  screen::WriteAt(12, 17, kWhite, name);
  screen::WriteAt(12, 29, kLightGreen, msg::kDuplicateEnd);
}

void ShowAtRow12(std::string_view text) {
  screen::WriteAt(12, 1, kLightRed, msg::kErrorLabel);
  screen::WriteAt(12, 8, kWhite, text);
}

// The two upload lines with the area's name from FILEAREA.DAT.
void LogUpload(const std::string& name, uint16_t area, const std::string& description) {
  node::Open_FileFile();
  node::ReadFileArea(area);
  node::AppendRecordActivity({node::UploadLine(name, node::Files().area.Name()),
                              node::DescriptionLine(description)});
  node::CloseFileFile();
}

std::string StoredBytes(const db::FileRecord& r) {
  return std::string(reinterpret_cast<const char*>(r.bytes.data()), r.StoredLength());
}

// The record as this settlement wrote it, without what a later download changes.
std::string UploadIdentity(std::string bytes) {
  for (size_t at : {size_t{42}, size_t{43}, size_t{44}, size_t{45}, size_t{46}, size_t{47},
                    size_t{139}, size_t{140}}) {
    if (at < bytes.size()) bytes[at] = 0;
  }
  return bytes;
}

// The upload whose add was under way when the run was cut short: added when ALLFILES holds
// the record this settlement built; added now when the name is not there; refused as a
// duplicate when another record of that name came in meanwhile.
bool ResumeAdd(const std::string& name) {
  const node::SettlementState& state = node::Settlement();
  bool added = false;
  const bool took = db::LockDatabase(db::DatabaseSlot::File);
  if (state.intent == node::Intent::kAddFile) {
    db::FileRecord built;
    std::copy(state.record.begin(),
              state.record.begin() + std::min(state.record.size(), built.bytes.size()),
              built.bytes.begin());
    int32_t ref = 0;
    db::FileRecord stored;
    if (!db::FindFile(name, ref)) {
      added = db::AddFileRecord(built);
    } else if (db::ReadFileRecord(ref, stored)) {
      added = UploadIdentity(StoredBytes(stored)) == UploadIdentity(state.record);
    }
  }
  node::KillPoint("added");
  if (took) db::UnlockDatabase(db::DatabaseSlot::File);
  if (!added) ShowDuplicate(name);
  return added;
}

// A logged path that names no file to take: the row-12 refusal and the row-13 line.
void ShowNotAnUpload(const std::string& path, node::LogPathFault fault) {
  const std::string shown = node::EscapedControlCharacters(path);
  ShowAtRow12(msg::kFileLabel + shown +
              (fault == node::LogPathFault::kClimbs ? msg::kClimbsOut : msg::kNotAFileName));
  screen::WriteAt(13, 1, kWhite, shown + msg::kNotAdded);
}

// One "R" record of the log.
void SettleUpload(const node::BiModemLogRecord& record, const node::LogPath& logged,
                  uint16_t area, bool area_valid, UploadTally& tally) {
  // Not an upload at all: nothing asked, added, logged or counted.
  if (node::LogPathFault fault = node::CheckLogPath(logged.path);
      fault != node::LogPathFault::kNone) {
    ShowNotAnUpload(logged.path, fault);
    return;
  }
  door::DoorConsole& console = door::Console();
  const std::string& caller = node::Files().caller_name;
  Keywords keywords;
  std::string name = node::FileNameOfPath(logged.path);
  Upload u = LoggedUpload(record, logged);
  std::string description = u.description;
  node::SettlementState& state = node::Settlement();
  if (node::Resuming() && state.step != node::RecordStep::kNone) {
    // Answered before the run was cut short: the caller is not asked again.
    description = state.description;
    keywords.entered = state.keywords_entered;
    keywords.slots = state.keywords;
  } else {
    if (description.empty()) {
      console.Bell();
      description = AskDescription(name);
    }
    if (AskKeywordsWanted()) AskKeywords(keywords);
    state.step = node::RecordStep::kAnswered;
    state.description = description;
    state.keywords_entered = keywords.entered;
    state.keywords = keywords.slots;
    node::SaveSettlement();
  }

  node::FileFacts facts = node::GetFileFacts(logged.path);
  int32_t size = 0;
  if (node::ResumingRecord()) {
    // Cut short between its scan and its activity lines: whether it was added is in ALLFILES.
    description = TrimDescription(description);
    const bool added = ResumeAdd(db::UpperCase437(name));
    size = added ? state.file_size : 0;
    if (!added) tally.count = static_cast<int16_t>(tally.count - 1);
    if (state.scan_failed && added) {
      tally.refused_size += size;
      tally.refused_count = static_cast<int16_t>(tally.refused_count + 1);
    }
    node::EraseScanBad();
    if (!state.desc_name.empty()) node::EraseDescFile(state.desc_name);
    LogUpload(db::UpperCase437(name), area, description);
  } else if (!facts.found || name.empty()) {
    // A path ending in a separator names no file.
    ShowAtRow12(msg::kFileLabel + logged.path + msg::kNotThere);
  } else if (!area_valid) {
    ShowAtRow12(msg::kAreaNotValid);
    screen::WriteAt(13, 1, kWhite, logged.path + msg::kNotAdded);
    size = facts.size;
  } else {
    description = TrimDescription(description);
    ScanResult scan = RunUploadScan(logged.path);
    u.size = facts.size;
    u.description = description;
    u.uploader = caller;
    u.area = area;
    u.scan_failed = scan.failed;
    u.has_password = u.has_password && !scan.failed;
    if (!u.has_password) u.password.clear();
    if (keywords.entered) u.keywords = &keywords;
    u.desc = scan.desc;
    u.facts = facts;
    state.file_size = facts.size;
    state.scan_failed = scan.failed;
    state.desc_name = scan.desc.found ? scan.desc.name : "";
    const bool took = db::LockDatabase(db::DatabaseSlot::File);
    bool noted = false;
    bool added = AddUploadedFile(u, tally, [&](const db::FileRecord& r) {
      node::NoteIntent(node::Intent::kAddFile, StoredBytes(r));
      noted = true;
    });
    if (!noted) node::NoteIntent(node::Intent::kDuplicate);
    node::KillPoint("added");
    if (took) db::UnlockDatabase(db::DatabaseSlot::File);
    size = u.size;
    if (scan.failed && added) {
      tally.refused_size += size;
      tally.refused_count = static_cast<int16_t>(tally.refused_count + 1);
    }
    node::EraseScanBad();
    if (scan.desc.found) node::EraseDescFile(scan.desc.name);
    LogUpload(db::UpperCase437(name), area, description);
  }
  tally.size += size;
  tally.count = static_cast<int16_t>(tally.count + 1);
}

// The seconds the node record's logon time moves later: the minutes of the credit, by the
// factor of the caller's level in SECLEVEL.DAT.
int32_t LogonCreditSeconds(const node::NodeInfoRecord& record, int32_t upload_kb) {
  node::Open_SecFile(db::UserBuffer().SecLevelName());
  const uint8_t factor = node::Files().sec_level.CreditFactor();
  node::CloseSecFile();
  return db::UploadCreditMinutes(upload_kb, record.ConnectSpeed(), factor) * 60;
}

}  // namespace

std::string CutDescription(std::string_view description) {
  if (description.size() <= kStoredDescription) return std::string(description);
  // Index 60 exists because the text is longer than 60. With 55 letters, a blank and 6 letters,
  // the search steps down from 60 to the blank at 55 and keeps the 55 letters.
  size_t at = kStoredDescription;  // position 61
  while (at >= 1 && description[at] != ' ' && description[at] != '\0') --at;
  if (at == 0) return std::string(description.substr(0, 1));
  while (at > 0 && description[at - 1] == ' ') --at;
  return std::string(description.substr(0, at));
}

std::string TrimDescription(std::string_view description) {
  // The log is outside input: an ESC sequence, a bell or a line end inside the text would go
  // to every terminal that shows the file and split the activity log's line.
  std::string text = node::WithoutControlCharacters(description);
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

Upload LoggedUpload(const node::BiModemLogRecord& record, const node::LogPath& logged) {
  Upload u;
  u.path = Cut(logged.path, kMaxLoggedPath);
  const std::string description = node::LogDescription(record);
  if (!description.empty()) u.description = CutDescription(description);
  u.password = node::WithoutControlCharacters(logged.extra);
  u.has_password = !u.password.empty();
  return u;
}

// The file name of an uploaded path: what follows its last separator (a path without one
// is a name), upper-cased and cut to 12 characters.
std::string UploadName(std::string_view path) {
  // Upper-casing here makes readme.txt and README.TXT one name for the lookup as well as for the
  // record. LONGFILENAME.ZIP is stored as LONGFILENAME, the first 12 characters.
  return Cut(db::UpperCase437(node::FileNameOfPath(path)), db::FileRecord::kFileNameCapacity);
}

db::FileRecord UploadRecord(const Upload& u, const std::string& name) {
  db::FileRecord r;
  r.SetSize(u.size);
  r.SetFileName(name);
  r.SetPassword(Cut(db::UpperCase437(u.password), db::FileRecord::kPasswordCapacity));
  r.SetFileDate(u.facts.date);
  r.SetFileTime(u.facts.time);
  platform::clock::DateTime now = platform::clock::Now();
  r.SetLastDate(node::DayNumber(now.year, now.month, now.day));
  r.SetLastTime(now.hour * 3600 + now.minute * 60 + now.second);
  r.SetUploader(Cut(u.uploader, db::FileRecord::kUploaderCapacity));
  r.SetDescription(Cut(u.description, db::FileRecord::kDescriptionCapacity));
  r.SetArea(u.area);
  uint16_t flags = 0;
  if (u.scan_failed) flags |= db::FileRecord::kScanRejected;
  if (u.has_password) flags |= db::FileRecord::kHasPassword;
  r.SetFlags(flags);
  if (u.keywords != nullptr) {
    for (int slot = 1; slot <= db::FileRecord::kKeywordSlots; ++slot) {
      // Typed, so only DEL can be among them (the key many terminals send for Backspace).
      const std::string keyword = node::WithoutControlCharacters(u.keywords->slots[slot - 1]);
      r.SetKeyword(slot, Cut(db::UpperCase437(keyword), db::FileRecord::kKeywordCapacity));
    }
  }
  if (u.desc.found) {
    std::string text = ReadDescFile(u.desc.name);
    r.SetAttach(Cut(text, db::FileRecord::kMaxAttach));
  }
  return r;
}


bool AddUploadedFile(Upload& upload, UploadTally& tally,
                     const std::function<void(const db::FileRecord&)>& before_add) {
  std::string name = UploadName(upload.path);
  upload.path = name;
  int32_t found = 0;
  bool added = false;
  if (!db::FindFile(name, found)) {
    db::FileRecord record = UploadRecord(upload, name);
    if (before_add) before_add(record);
    // Another node may have added the name since the check: ADDREC refuses it then.
    added = db::AddFileRecord(record);
  }
  if (!added) {
    ShowDuplicate(name);
    tally.count = static_cast<int16_t>(tally.count - 1);
    upload.size = 0;
  }
  return added;
}

void RunUploadSettlement(node::BiModemLog& log, uint16_t area, bool area_valid,
                         UploadTally& tally) {
  DescFile stray = FindDescFile();
  if (stray.found) node::EraseDescFile(stray.name, false);
  node::BiModemLogRecord record;
  if (!node::ReadNextLogRecord(log, record)) return;
  node::SettlementState& state = node::WalkState();
  // Records before `next` were settled by a run that was cut short: its tallies go on.
  tally.count = state.count;
  tally.size = static_cast<int32_t>(state.size);
  tally.refused_size = static_cast<int32_t>(state.refused_size);
  tally.refused_count = state.refused_count;
  uint32_t index = 0;
  do {
    const uint32_t at = index++;
    if (at < state.next) continue;
    node::ReachRecord(at);
    node::LogPath logged = node::SplitLogPath(record);
    if (!record.Completed()) {
      node::NoteIntent(node::Intent::kNoChange);
      // A name no DOS file can have is not noted as a cancelled upload either.
      if (node::CheckLogPath(logged.path) == node::LogPathFault::kControlCharacter) {
        ShowNotAnUpload(logged.path, node::LogPathFault::kControlCharacter);
      } else {
        node::AppendRecordActivity(
            {node::CancelledUploadLine(node::FileNameOfPath(logged.path))});
      }
    } else if (record.Received()) {
      SettleUpload(record, logged, area, area_valid, tally);
    } else {
      continue;
    }
    state.count = tally.count;
    state.size = static_cast<uint32_t>(tally.size);
    state.refused_size = static_cast<uint32_t>(tally.refused_size);
    state.refused_count = tally.refused_count;
    node::SettleRecord(at + 1);
  } while (node::ReadNextLogRecord(log, record));
  tally.size /= 1024;
  tally.refused_size /= 1024;

  const std::string& caller = node::Files().caller_name;
  if (tally.count > 0) {
    tally.minutes = node::ApplyUploadTotalsOnce(caller, tally.size, tally.count,
                                                tally.refused_size, tally.refused_count);
  }
  const int32_t upload_kb = tally.size;
  node::UpDateNodeFileOnce(
      [upload_kb](const node::NodeInfoRecord& r) { return LogonCreditSeconds(r, upload_kb); });
  if (tally.count <= 0) {
    node::ShowClosingScreen(msg::kRemember + caller + msg::kRememberEnd, true);
  } else {
    node::ShowClosingScreen(caller + msg::kGranted + std::to_string(tally.minutes) +
                                msg::kMinutesFor + std::to_string(tally.count) + msg::kUploads,
                            false);
  }
}

}  // namespace quillon::settledl
