// Database access: starting the keyed store in single-user or shared mode, opening (or
// creating with Wildcat!'s key layout) ALLUSERS and ALLFILES in their slots, the whole-file
// locks with their per-slot flag, and the store operations that can meet another node's
// lock, retried through LockRetry.
#pragma once

#include <cstdint>
#include <string>

#include "common/db_retry.h"
#include "store/store.h"

namespace quillon::db {

// Record length of ALLFILES' sections.
constexpr int32_t kFileSectionLength = 297;

// The key descriptors of a database created here, in key order.
struct KeyLayout {
  int16_t count;
  store::KeyDescriptor keys[store::kMaxKeys];
};
const KeyLayout& UserKeyLayout();  // 19/0, 27/0, 2/1, 19/0
const KeyLayout& FileKeyLayout();  // 9/0, 11/0, 8/1, 10/0, 19/1, 8/1

// --- Retried operations ------------------------------------------------------------------

// Whether the last store operation met a temporary conflict (error class 2: a lock or a
// drive that was not available).
bool LockConflict();

// Runs `op` until LockRetry says the operation is finished; the caller then looks at
// StoreStatus itself.
template <class Op>
void Retried(Op&& op) {
  do {
    op();
  } while (!LockRetry(LockConflict()));
}

store::StoreHandle Handle(DatabaseSlot slot);
void RetriedFindKey(DatabaseSlot slot, int16_t key, int32_t& record, const std::string& k);
void RetriedNextKey(DatabaseSlot slot, int16_t key, int32_t& record, std::string& k);
void RetriedClearKey(DatabaseSlot slot, int16_t key);
int32_t RetriedUsedRecords(DatabaseSlot slot);
void RetriedGetRecord(DatabaseSlot slot, int32_t record, void* buffer);
// A whole variable-length record into a buffer of `capacity` bytes; a longer record fails
// rather than running past the buffer.
void RetriedGetVarRecord(DatabaseSlot slot, int32_t record, void* buffer, uint16_t capacity);
void RetriedGetVarRecordPart(DatabaseSlot slot, int32_t record, void* buffer, uint16_t maximum);

// --- Start and end ---------------------------------------------------------------------

// Once per program, after MAKEWILD.DAT and the node number are known: the store's node
// number and network type, StoreInit, NetworkExitHandler in front of the exit chain, the
// page buffers. Ends the program on failure.
void StartDatabases();
// Leaves the store's shared mode; runs at most once (exit chain or a direct call).
void NetworkExitHandler();
// Offers the store half the free heap for its page buffers, 10000 bytes less each time it
// refuses; ends the program when nothing is accepted.
void SizePageBuffers();

// --- Opening and closing -----------------------------------------------------------------

// ALLUSERS from the user database directory (MAKEWILD.DAT offset 163), created when absent
// with record length 870 + 4 * N; the record length of an existing one must match.
void OpenUserDatabase();
// ALLFILES from the file database directory (offset 95), created when absent.
void OpenFileDatabase();
// Closes the slot if it is open.
void CloseDatabase(DatabaseSlot slot);
void CloseAllDatabases();  // MSG, USER, FILE

// --- Whole-file locks ----------------------------------------------------------------------

// Takes the slot's write lock unless this program holds it already; true when this call
// took it (the caller then unlocks on every way out).
bool LockDatabase(DatabaseSlot slot);
// Releases the lock if the slot's lock flag is set.
void UnlockDatabase(DatabaseSlot slot);

// One database operation (ADDREC, UPDATEREC) as one unit of the store, under the slot's
// lock: in journaled mode its record and keys are journaled together and reach the disk
// with one flush of each file at the end, so a crash leaves all of it or none. EndUnit
// answers false when the unit could not be committed (it is then undone).
void BeginUnit(DatabaseSlot slot);
bool EndUnit(DatabaseSlot slot);

}  // namespace quillon::db
