// Database access: store start, the ALLUSERS and ALLFILES slots, whole-file locks and the
// retried store operations.
#include "common/database.h"

#include "common/db_messages.h"
#include "common/node_env.h"
#include "common/user_db.h"
#include "common/wildcat_files.h"
#include "platform/dos.h"
#include "platform/heap.h"
#include "platform/idle.h"
#include "platform/runtime.h"
#include "platform/screen.h"
#include "store/status.h"

namespace quillon::db {

namespace {

namespace rt = platform::rt;

constexpr size_t kMaxBaseName = 128;
constexpr int32_t kBudgetStep = 10000;
constexpr size_t kNetworkTypeOffset = 380;  // MAKEWILD.DAT: network type 0 to 7
constexpr uint8_t kOpenJournaled = 2;
constexpr uint8_t kOpenFlushed = 1;
constexpr uint32_t kMarkOffset = 20;  // ModifiedMark in the data file's header

constexpr KeyLayout kUserLayout{4, {{19, 0}, {27, 0}, {2, 1}, {19, 0}}};
constexpr KeyLayout kFileLayout{6, {{9, 0}, {11, 0}, {8, 1}, {10, 0}, {19, 1}, {8, 1}}};

// Leaves shared mode once, whether from the exit chain or called directly.
void LeaveNetwork() {
  DatabaseState& d = Databases();
  if (d.network_left) return;
  d.network_left = true;
  store::StoreExit();
  if (!store::StoreStatus.ok) {
    const ProgramTexts& t = Texts(d.program);
    platform::screen::WriteAt(20, 1, t.exit_network_attr, t.exit_network_failed);
  }
}

// The exit chain's entry: the replaced handler is reinstated first, so the chain goes on.
void ExitHandlerEntry() {
  DatabaseState& d = Databases();
  d.exit_handler_installed = false;
  rt::SetExitProcedure(d.previous_exit);
  LeaveNetwork();
}

// The running program's fatal routine. The door programs end here; PWLIST's routine only
// reports, and answers so that PWLIST can decide (end, or carry on).
void Fatal(std::string_view message) {
  if (Texts(Databases().program).own_fatal_routine) {
    node::PwListFatalError(message);
    return;
  }
  node::FatalError(message);
}

// A failure after which every program ends: PWLIST with exit code 0 after its report.
[[noreturn]] void FatalEnd(std::string_view message) {
  Fatal(message);
  rt::Halt(0);
}

// The data file of `base` carries the ModifiedMark a writer that died left set: the store
// cannot be used until it is rebuilt, and the sysop is told how, under the error itself.
bool Marked(const std::string& base) {
  platform::dos::Handle handle = platform::dos::kNoHandle;
  if (platform::dos::Open(base + ".DAT", platform::dos::kRead | platform::dos::kDenyNone,
                          handle) != platform::dos::kOk) {
    return false;
  }
  uint8_t mark = 0;
  uint16_t done = 0;
  platform::dos::ReadAt(handle, kMarkOffset, &mark, 1, done);
  platform::dos::Close(handle);
  return done == 1 && mark != 0;
}

std::string& BaseOf(DatabaseSlot slot) {
  static std::string bases[3];
  return bases[static_cast<int>(slot)];
}

// Ends the program as its fatal routine does, with what the sysop must know on the rows
// below the message (an empty text leaves its row alone).
void EndWithAdvice(std::string_view message, const std::string& row21, const std::string& row22) {
  const bool pwlist = Texts(Databases().program).own_fatal_routine;
  // PWLIST's message carries the store's detail, as its fatal routine's does; the advice
  // stands under the door programs' message column in both forms.
  const node::FatalForm form = pwlist ? node::FatalForm::kPwList : node::FatalForm::kDoor;
  node::ShowFatalScreen({.form = form,
                         .text = std::string(message) + (pwlist ? "" : "  ") +
                                 std::to_string(store::StoreStatus.error),
                         .below = {row21, row22},
                         .below_column = 7,
                         .store_detail = pwlist});
  node::EndAfterFatalScreen(form);
}

// Ends the program over a store refused because it was left marked, naming the repair.
void EndIfMarked(std::string_view message, const std::string& base) {
  if (store::StoreStatus.ok || store::StoreStatus.error != store::kErrOpenRefused ||
      !Marked(base)) {
    return;
  }
  size_t slash = base.find_last_of("\\/:");
  std::string name = slash == std::string::npos ? base : base.substr(slash + 1);
  EndWithAdvice(message, name + msg::kMarkedStore, msg::kMarkedRepair + base);
}

// Ends the program when another program has the store open with this node number.
void EndIfStationInUse(std::string_view message) {
  if (store::StoreStatus.ok || store::StoreStatus.error != store::kErrNodeInUse) return;
  const std::string station = std::to_string(store::NodeNumber());
  EndWithAdvice(message, msg::kStationInUse + station + msg::kStationInUseEnd, "");
}

std::string BaseName(const std::string& directory, const char* name) {
  std::string base = directory + name;
  if (base.size() > kMaxBaseName) base.resize(kMaxBaseName);
  return base;
}

// The retried open, as the running program applies MAKEWILD.DAT's open mode.
void OpenExisting(DatabaseSlot slot, const std::string& base) {
  SlotState& s = Slot(slot);
  uint8_t mode = Texts(Databases().program).applies_open_mode
                     ? node::Files().config.OpenMode()
                     : 0;
  Retried([&] {
    if (mode == kOpenJournaled) {
      store::StoreOpenJournaled(s.handle, base);
    } else {
      store::StoreOpen(s.handle, base);
      if (store::StoreStatus.ok && mode == kOpenFlushed) store::SetFlushMode(true);
    }
  });
}

void Create(DatabaseSlot slot, const std::string& base, int32_t record_length,
            const KeyLayout& layout) {
  store::StoreCreate(Slot(slot).handle, base, record_length, layout.count, layout.keys);
}

}  // namespace

const KeyLayout& UserKeyLayout() { return kUserLayout; }
const KeyLayout& FileKeyLayout() { return kFileLayout; }

bool LockConflict() { return !store::StoreStatus.ok && store::ErrorClass() == 2; }

store::StoreHandle Handle(DatabaseSlot slot) { return Slot(slot).handle; }

void RetriedFindKey(DatabaseSlot slot, int16_t key, int32_t& record, const std::string& k) {
  Retried([&] { store::FindKey(Handle(slot), key, record, k); });
}

void RetriedNextKey(DatabaseSlot slot, int16_t key, int32_t& record, std::string& k) {
  Retried([&] { store::NextKey(Handle(slot), key, record, k); });
}

void RetriedClearKey(DatabaseSlot slot, int16_t key) {
  Retried([&] { store::ClearKey(Handle(slot), key); });
}

int32_t RetriedUsedRecords(DatabaseSlot slot) {
  int32_t used = 0;
  Retried([&] { used = store::UsedRecords(Handle(slot)); });
  return used;
}

void RetriedGetRecord(DatabaseSlot slot, int32_t record, void* buffer) {
  Retried([&] { store::GetRecord(Handle(slot), record, buffer); });
}

void RetriedGetVarRecord(DatabaseSlot slot, int32_t record, void* buffer, uint16_t capacity) {
  uint16_t length = 0;
  Retried([&] { store::GetVarRecord(Handle(slot), record, buffer, capacity, length); });
}

void RetriedGetVarRecordPart(DatabaseSlot slot, int32_t record, void* buffer,
                             uint16_t maximum) {
  Retried([&] { store::GetVarRecordPart(Handle(slot), record, buffer, maximum); });
}

void StartDatabases() {
  // The engine's own exit handler goes in first, so that shared mode is left before the
  // engine closes what is still open.
  store::StoreEngineStart();
  store::SetNodeNumber(node::Environment().node_number);
  uint8_t type = node::Files().config.bytes[kNetworkTypeOffset];
  store::SetNetworkType(type);
  store::StoreInit(type != 0);
  if (!store::StoreStatus.ok) FatalEnd(Texts(Databases().program).init_failed);
  DatabaseState& d = Databases();
  if (!d.exit_handler_installed && rt::ExitProcedure() != ExitHandlerEntry) {
    d.exit_handler_installed = true;
    d.network_left = false;
    d.previous_exit = rt::ExitProcedure();
    rt::SetExitProcedure(ExitHandlerEntry);
  }
  SizePageBuffers();
}

void NetworkExitHandler() {
  DatabaseState& d = Databases();
  // Called directly at the normal end: out of the chain when it is still at its front, so
  // it is not run again at exit. Behind a later module's handler it stays linked (the chain
  // runs through it) and only leaves shared mode now.
  if (d.exit_handler_installed && rt::ExitProcedure() == ExitHandlerEntry) {
    d.exit_handler_installed = false;
    rt::SetExitProcedure(d.previous_exit);
  }
  LeaveNetwork();
}

void SizePageBuffers() {
  int64_t budget = static_cast<int64_t>(platform::heap::MemAvail() / 2);
  if (budget > INT32_MAX) budget = INT32_MAX;
  while (budget > 0) {
    store::AllocPageBuffer(static_cast<int32_t>(budget));
    if (store::StoreStatus.ok) return;
    budget -= kBudgetStep;
  }
  FatalEnd(Texts(Databases().program).no_memory);
}

void OpenUserDatabase() {
  const node::MakeWildConfig& config = node::Files().config;
  const ProgramTexts& t = Texts(Databases().program);
  uint16_t extensions = config.ExtensionCount();
  // A record longer than the program's buffer cannot be held; nothing is opened for it.
  if (extensions > UserRecord::kMaxExtensionCount) FatalEnd(msg::kUserSizeMismatch);
  const int32_t length = static_cast<int32_t>(UserRecord::Length(extensions));
  std::string base = BaseName(config.UserDatabaseDirectory(), "ALLUSERS");
  if (!platform::dos::FileExists(base + ".DAT")) {
    Create(DatabaseSlot::User, base, length, kUserLayout);
    if (!store::StoreStatus.ok) FatalEnd(t.create_user_failed);
  } else {
    OpenExisting(DatabaseSlot::User, base);
    EndIfMarked(t.open_user_failed, base);
    EndIfStationInUse(t.open_user_failed);
    if (!store::StoreStatus.ok) FatalEnd(t.open_user_failed);
  }
  int32_t stored = store::RecordLength(Handle(DatabaseSlot::User));
  if (!store::StoreStatus.ok || stored != length) FatalEnd(msg::kUserSizeMismatch);
  Slot(DatabaseSlot::User).open = true;
  BaseOf(DatabaseSlot::User) = base;
}

void OpenFileDatabase() {
  const node::MakeWildConfig& config = node::Files().config;
  std::string base = BaseName(config.FileDatabaseDirectory(), "ALLFILES");
  if (!platform::dos::FileExists(base + ".DAT")) {
    Create(DatabaseSlot::File, base, kFileSectionLength, kFileLayout);
    if (!store::StoreStatus.ok) FatalEnd(msg::kCreateFileFailed);
  } else {
    OpenExisting(DatabaseSlot::File, base);
    EndIfMarked(msg::kOpenFileFailed, base);
    EndIfStationInUse(msg::kOpenFileFailed);
    if (!store::StoreStatus.ok) FatalEnd(msg::kOpenFileFailed);
  }
  Slot(DatabaseSlot::File).open = true;
  BaseOf(DatabaseSlot::File) = base;
}

void CloseDatabase(DatabaseSlot slot) {
  SlotState& s = Slot(slot);
  if (!s.open) return;
  s.open = false;
  Retried([&] { store::StoreClose(s.handle); });
  if (!store::StoreStatus.ok) Fatal(msg::kCloseFailed);
}

void CloseAllDatabases() {
  CloseDatabase(DatabaseSlot::Msg);
  CloseDatabase(DatabaseSlot::User);
  CloseDatabase(DatabaseSlot::File);
}

bool LockDatabase(DatabaseSlot slot) {
  SlotState& s = Slot(slot);
  if (s.locked) return false;
  Databases().retry.lock_word = std::string(SlotWord(slot));
  Retried([&] { store::StoreLock(s.handle); });
  // Another node's writer died in the middle of its changes: nothing can be changed here
  // until the store is rebuilt.
  if (!store::StoreStatus.ok) EndIfMarked(msg::kLockGiveUp + std::string(SlotWord(slot)), BaseOf(slot));
  // Set even when the lock was given up: the update that follows then fails at its first
  // change (the store refuses changes without the lock) and reports its own message.
  s.locked = true;
  return true;
}

void BeginUnit(DatabaseSlot slot) { store::StoreBeginUnit(Slot(slot).handle); }

bool EndUnit(DatabaseSlot slot) {
  store::StoreEndUnit(Slot(slot).handle);
  return store::StoreStatus.ok;
}

void UnlockDatabase(DatabaseSlot slot) {
  SlotState& s = Slot(slot);
  if (!s.locked) return;
  Retried([&] { store::StoreUnlock(s.handle); });
  s.locked = false;
}

}  // namespace quillon::db
