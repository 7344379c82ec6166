// The database layer's process-wide state (the three database slots, the lock-retry state,
// the running program's wording) and LockRetry, the one decision routine behind every
// retried store operation: a random 500 to 999 ms back-off, given up after 50 retries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/program.h"
#include "platform/screen.h"
#include "store/store.h"

namespace quillon::db {

enum class DatabaseSlot : uint8_t { Msg = 0, User = 1, File = 2 };
constexpr int kSlotCount = 3;

// The slot's word in the lock give-up message: "MSG", "USER", "FILE".
std::string_view SlotWord(DatabaseSlot slot);
// Keys of the slot's database: 6, 4, 6.
int16_t SlotKeyCount(DatabaseSlot slot);

// The running program's wording of the layer's messages and its treatment of the open mode.
struct ProgramTexts {
  const char* init_failed;          // StartDatabases
  const char* exit_network_failed;  // NetworkExitHandler, row 20 column 1
  uint8_t exit_network_attr;
  const char* no_memory;            // SizePageBuffers
  const char* create_user_failed;
  const char* open_user_failed;
  bool applies_open_mode;           // MAKEWILD.DAT offset 381 (journaled / flush mode)
  bool own_fatal_routine;           // PWLIST: reports and carries on, or ends with code 0
};
const ProgramTexts& Texts(Program program);

struct SlotState {
  store::StoreHandle handle = nullptr;  // valid while `open`
  bool open = false;
  bool locked = false;  // this program holds the slot's whole-file lock
};

struct RetryState {
  static constexpr int kMaxRetries = 50;
  static constexpr int kMessageRow = 20;
  static constexpr uint8_t kMessageAttr = 15;
  static constexpr int kSavedRow = 1;
  static constexpr int kSavedColumn = 65;
  static constexpr int kSavedCells = 16;

  uint8_t retries = 0;  // failed tries of the current operation
  bool message_shown = false;
  std::array<platform::screen::Cell, kSavedCells> saved{};
  std::string lock_word;  // word of the slot most recently locked, for the give-up message
  size_t shown_length = 0;  // length of the last message on row 20, blanked by a shorter one
};

struct DatabaseState {
  Program program = Program::kSettleDl;
  std::array<SlotState, kSlotCount> slots{};
  RetryState retry;
  // NetworkExitHandler: in the exit chain (with the handler it replaced), and run.
  bool exit_handler_installed = false;
  void (*previous_exit)() = nullptr;
  bool network_left = false;
};

DatabaseState& Databases();
// Forgets every slot (without closing) and the retry state: a forked child that must not
// touch its parent's databases starts with this, as tests do.
void ForgetDatabaseState();
SlotState& Slot(DatabaseSlot slot);
void SetProgram(Program program);

// Called after every try of a retried operation. Answers true when the operation is
// finished (succeeded, failed for another reason, or given up after 50 retries), false when
// it is to be tried again after the back-off it has just waited.
bool LockRetry(bool lock_conflict);

}  // namespace quillon::db
