// The store engine's process-wide state: start-up (critical-error and exit handlers), the
// list of open stores, the flush-mode and reposition switches, and StoreCloseAll.
#include <algorithm>
#include <new>

#include "platform/heap.h"
#include "store/engine.h"

namespace quillon::store {
namespace {

Engine& State() {
  static Engine engine;
  return engine;
}

// Drive not ready becomes the store's 10110 instead of a prompt; everything else goes on
// to the handler that was there before.
dos::CriticalAnswer DriveNotReadyHandler(const dos::CriticalError& error) {
  Engine& e = State();
  if (error.code == 2) {
    e.drive_not_ready = true;
    return dos::kFail;
  }
  dos::CriticalHandler previous = e.previous_critical;
  return previous != nullptr ? previous(error) : dos::kFail;
}

void StoreExitHandler() {
  Engine& e = State();
  platform::rt::SetExitProcedure(e.previous_exit);
  StoreCloseAll();
  if (e.started) {
    dos::SetCriticalHandler(e.previous_critical);
    e.started = false;
  }
}

}  // namespace

Engine& TheEngine() {
  Engine& e = State();
  if (!e.started) StoreEngineStart();
  return e;
}

void StoreEngineStart() {
  Engine& e = State();
  if (e.started) return;
  e.started = true;
  e.previous_critical = dos::SetCriticalHandler(DriveNotReadyHandler);
  e.previous_exit = platform::rt::ExitProcedure();
  platform::rt::SetExitProcedure(StoreExitHandler);
}

void ForgetEngineState() {
  Engine& e = State();
  for (StoreBlock* s : e.open) {
    for (DosFile* f : {&s->index, &s->data, &s->shared}) {
      if (f->IsOpen()) dos::Close(f->handle);
    }
    if (s->net != nullptr) {
      s->net->~NetInfo();
      platform::heap::Free(s->net);
    }
    platform::heap::Free(s->areas);
    platform::heap::Free(s->records);
    s->~StoreBlock();
    platform::heap::Free(s);
  }
  e.open.clear();
  ReleasePageBuffer();
  ReleaseVarRecBuffer();
  if (e.started) {
    dos::SetCriticalHandler(e.previous_critical);
    if (platform::rt::ExitProcedure() == StoreExitHandler) {
      platform::rt::SetExitProcedure(e.previous_exit);
    }
  }
  e = Engine{};
  ClearStatus();
}

void ResetEngineForTests() { ForgetEngineState(); }

bool IsOpenStore(const StoreBlock* s) {
  if (s == nullptr) return false;
  const auto& open = TheEngine().open;
  return std::find(open.begin(), open.end(), s) != open.end();
}

void SetFlushMode(bool on) {
  ClearStatus();
  TheEngine().flush_mode = on;
}

void SetRepositionDefault(bool on) { TheEngine().reposition_default = on; }

void StoreCloseAll() {
  ClearStatus();
  Engine& e = State();
  Status first{};
  // Each close removes its store from the list; take the next entry before closing.
  std::vector<StoreBlock*> stores = e.open;
  for (StoreBlock* s : stores) {
    StoreHandle h = s;
    StoreClose(h);
    if (!StoreStatus.ok && first.ok) first = StoreStatus;
  }
  StoreStatus = first;
}

}  // namespace quillon::store
