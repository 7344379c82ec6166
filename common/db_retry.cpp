// The database layer's process-wide state and the lock-retry decision.
#include "common/db_retry.h"

#include "common/db_messages.h"
#include "platform/clock.h"
#include "platform/idle.h"
#include "store/status.h"

namespace quillon::db {

namespace screen = platform::screen;

namespace {

// Holds the one DatabaseState of the process and decides, after a try of a store operation,
// whether the caller tries again. The caller passes whether the try met a lock conflict; LockRetry
// counts in the shared retry state, reports on the screen and waits, or answers true to end the
// caller's loop. The other functions give callers the slots and the wording, the state itself by
// reference.
DatabaseState g_state;

constexpr uint32_t kBackOffMs = 500;
constexpr uint32_t kBackOffSpreadMs = 500;  // r drawn from 0 to 499

// The values follow the member order of ProgramTexts; two texts swapped here would still compile.
constexpr ProgramTexts kSettleTexts{msg::kInitFailed,        msg::kExitNetworkFailed,
                                    msg::kExitNetworkAttr,   msg::kNoMemory,
                                    msg::kCreateUserFailed,  msg::kOpenUserFailed,
                                    true,                    false};
constexpr ProgramTexts kStageDlTexts{msg::kStageDlInitFailed,      msg::kStageDlExitNetworkFailed,
                                     msg::kStageExitNetworkAttr,   msg::kNoMemory,
                                     msg::kStageCreateUserFailed,  msg::kStageOpenUserFailed,
                                     false,                        false};
constexpr ProgramTexts kStageUlTexts{msg::kInitFailed,             msg::kStageExitNetworkFailed,
                                     msg::kStageExitNetworkAttr,   msg::kNoMemory,
                                     msg::kStageCreateUserFailed,  msg::kStageOpenUserFailed,
                                     false,                        false};
constexpr ProgramTexts kPwListTexts{msg::kInitFailed,            msg::kStageExitNetworkFailed,
                                    msg::kStageExitNetworkAttr,  msg::kPwListNoMemory,
                                    msg::kCreateUserFailed,      msg::kOpenUserFailed,
                                    true,                        true};

void SaveCorner(RetryState& r) {
  for (int i = 0; i < RetryState::kSavedCells; ++i) {
    r.saved[i] = screen::At(RetryState::kSavedRow, RetryState::kSavedColumn + i);
  }
}

void RestoreCorner(const RetryState& r) {
  for (int i = 0; i < RetryState::kSavedCells; ++i) {
    const screen::Cell& cell = r.saved[i];
    screen::DrawAt(RetryState::kSavedRow, RetryState::kSavedColumn + i, cell.attr,
                    std::string(1, static_cast<char>(cell.ch)));
  }
}

// A message on row 20 covers the rest of a longer one shown before it.
void ShowMessage(RetryState& r, std::string text) {
  // The length is kept without the padding: after a 29-character give-up text, "Lock retry #0"
  // (13) gets 16 blanks, but 13 is what the next message has to cover.
  size_t length = text.size();
  if (length < r.shown_length) text.append(r.shown_length - length, ' ');
  r.shown_length = length;
  screen::WriteAt(RetryState::kMessageRow, 1, RetryState::kMessageAttr, text);
}

}  // namespace

std::string_view SlotWord(DatabaseSlot slot) {
  switch (slot) {
    case DatabaseSlot::Msg:
      return msg::kMsgWord;
    case DatabaseSlot::User:
      return msg::kUserWord;
    case DatabaseSlot::File:
      return msg::kFileWord;
  }
  return {};
}

int16_t SlotKeyCount(DatabaseSlot slot) { return slot == DatabaseSlot::User ? 4 : 6; }

const ProgramTexts& Texts(Program program) {
  switch (program) {
    case Program::kStageDl:
      return kStageDlTexts;
    case Program::kStageUl:
      return kStageUlTexts;
    case Program::kPwList:
      return kPwListTexts;
    case Program::kSettleDl:
    case Program::kSettleUl:
      break;
  }
  return kSettleTexts;
}

DatabaseState& Databases() { return g_state; }
// Also sets the program back to kSettleDl and clears the exit-handler fields, so SetProgram has to
// come afterwards.
void ForgetDatabaseState() { g_state = DatabaseState{}; }
// The enumerator's number is the index, so the numbers must stay within 0 to kSlotCount - 1.
SlotState& Slot(DatabaseSlot slot) { return g_state.slots[static_cast<size_t>(slot)]; }
void SetProgram(Program program) { g_state.program = program; }

bool LockRetry(bool lock_conflict) {
  RetryState& r = g_state.retry;
  if (!lock_conflict) {
    r.retries = 0;
    if (r.message_shown) {
      r.message_shown = false;
      RestoreCorner(r);
    }
    // True says only that no retry is due; a try that failed for another reason ends here too.
    return true;
  }
  if (r.retries < RetryState::kMaxRetries) {
    // Saved once, before the first message of a run of conflicts; a later save could pick up what
    // was drawn there since.
    if (!r.message_shown) {
      SaveCorner(r);
      r.message_shown = true;
    }
    // Shown before the count is raised, so the 50 retries read #0 to #49.
    ShowMessage(r, msg::kLockRetry + std::to_string(r.retries));
    ++r.retries;
    platform::idle::Delay(kBackOffMs + platform::clock::Random(kBackOffSpreadMs));
    return false;
  }
  // Given up: the caller finds the failure in StoreStatus and reports it in its own words.
  ShowMessage(r, msg::kLockGiveUp + r.lock_word + std::to_string(store::StoreStatus.error));
  // retries and message_shown stay set: a further conflict gives up at once without a wait, until
  // a call without conflict resets them and restores the corner.
  return true;
}

}  // namespace quillon::db
