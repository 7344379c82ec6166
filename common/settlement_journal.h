// The state of a settlement (SETTLEDL's or SETTLEUL's walk over BIMODEM.LOG), kept in the
// node directory as the walk goes, so that a run killed at any point and started again on
// the same log finishes it: every file, total and counter ends as one run that was not
// interrupted leaves it. The file is written whole each time (a temporary beside it,
// flushed, renamed over it), so a kill leaves the last state or the one before, never a
// torn one. A run that is not interrupted writes what it always wrote and removes the
// file at its end; a state of another log (or of another caller) is dropped and the
// settlement starts afresh.
//
// Each durable change is bracketed: the state says what is about to change and how the
// thing looked before ("intent", written while the database or record lock that guards
// it is held), the change is made, then the state moves on. A resumed run that finds an
// intent looks at the thing itself to tell whether the change was made; so the steps
// after the walk leave their end to the next save.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/program.h"

namespace quillon::node {


// What identifies the log (and the call) a state belongs to.
struct LogIdentity {
  uint64_t length = 0;
  int64_t modified_ns = 0;
  uint64_t hash = 0;  // of the whole log
  std::string caller;
  bool operator==(const LogIdentity&) const = default;
};

// How far record `next` of the log has come.
enum class RecordStep : uint8_t {
  kNone = 0,      // nothing of it is kept yet
  kAnswered = 1,  // the caller's description and keywords for it are kept
  kIntent = 2,    // its change (below) and then its activity lines are under way
};

// The change of record `next` under way.
enum class Intent : uint8_t {
  kNone = 0,
  kAddFile = 1,        // `record` is being added to ALLFILES (the name was not there)
  kDuplicate = 2,      // the name was in ALLFILES already: nothing changes there
  kCountDownload = 3,  // `record` is the file record before its download is counted
  kNoChange = 4,       // only activity lines (a cancelled upload, a file not in ALLFILES)
};

// Where the run stands after the walk.
enum class Stage : uint8_t {
  kWalking = 0,
  kUserIntent = 1,  // the caller's totals are being added; `before` holds the fields they change
  kUserDone = 2,
  kNodeIntent = 3,  // the node record's logon time is being moved; `before` holds it
  kNodeDone = 4,
  kMasterIntent = 5,  // the board's counters are being raised; `before` holds them
  kMasterDone = 6,
  kFinished = 7,  // the work files are erased too
};

struct SettlementState {
  Program program = Program::kSettleDl;
  LogIdentity log;
  uint32_t next = 0;  // log records before this one are settled completely
  // The tallies after the records before `next` (sizes in bytes, wrapping as 32 bits).
  int16_t count = 0;
  uint32_t size = 0;
  uint32_t refused_size = 0;
  int16_t refused_count = 0;

  RecordStep step = RecordStep::kNone;
  std::string description;
  bool keywords_entered = false;
  std::array<std::string, 6> keywords;
  Intent intent = Intent::kNone;
  std::string record;      // FileRecord bytes (its stored length)
  int32_t file_size = 0;   // the file's size on disk
  bool scan_failed = false;
  std::string desc_name;   // the scan's description file, "" when none
  uint32_t activity_size = 0;  // the activity log's length before this record's lines

  Stage stage = Stage::kWalking;
  int32_t minutes = 0;  // granted, for the closing screen
  std::string before;
};

// The state file of a program in the node directory.
std::string SettlementPath(Program program);
// Reads and hashes the log.
LogIdentity IdentifyLog(const std::string& log_path, const std::string& caller);

// The settlement of this run: the kept state when it is this program's for this log and
// caller (Resuming() is then true), else a fresh one. An unreadable or foreign state file
// is dropped.
SettlementState& BeginSettlement(Program program, const std::string& log_path,
                                 const std::string& caller);
SettlementState& Settlement();
// The state at the start of a walk: a walk without BeginSettlement (tests of the walk
// alone) starts from a fresh one each time.
SettlementState& WalkState();
bool Resuming();
// Makes the current state durable. A state that cannot be written leaves the run as it
// always was, without the protection (nothing is reported: the accounting goes on).
void SaveSettlement();
// The settlement is complete: its file goes.
void FinishSettlement();

// The record is settled: the state moves to the next one with the tallies given.
void SettleRecord(uint32_t next);
// The walk is at record `at` (not before `next`): what the state keeps of record `next`
// holds only there, so a walk past it (a file gone from disk meanwhile) forgets it, and
// what is kept next is of record `at`.
void ReachRecord(uint32_t at);

// Encoding, for tests.
std::string EncodeSettlement(const SettlementState& state);
bool DecodeSettlement(std::string_view bytes, SettlementState& state);
void ResetSettlementForTests();

// Test-only: QUILLON_TEST_KILL_AT=NAME[:N] kills the program (SIGKILL) the N-th time (1 by
// default) it passes the point NAME, so that tests can stop a run exactly between two of
// its durable steps. Without the setting it does nothing.
void KillPoint(const char* name);

}  // namespace quillon::node
