// The keyed store's process-wide result of the last operation, its error numbers and
// their classes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dos.h"

namespace quillon::store {

struct Status {
  bool ok = true;
  uint16_t error = 0;
};

// Every store operation sets ok and clears the error number on entry.
extern Status StoreStatus;

// Beside the number, what would diagnose the failure: the host's error and the failing
// call, the store file, and the key, page or record whose bytes were found damaged. The
// number stays what callers act on; this is for the sysop's eyes (the tool, the log).
// The first failure of an operation that has any of it fills it in.
struct ErrorDetail {
  bool valid = false;
  uint16_t dos_error = 0;            // the DOS number of the failed call, 0 none
  platform::dos::HostError host;     // errno 0 when the host said nothing
  std::string file;                  // the store file as the store named it
  int key = 0;                       // key number, 0 none
  int32_t page = 0;                  // page of that key, 0 none
  int32_t record = 0;                // record number, 0 none
  std::string what;                  // what the damaged bytes held
};
extern ErrorDetail StoreErrorDetail;

inline void ClearStatus() {
  StoreStatus = Status{};
  StoreErrorDetail.valid = false;
}
inline void Fail(uint16_t error) { StoreStatus = Status{false, error}; }
// Internal "not found": ok false, no error number; callers turn it into their own number.
inline void FailNotFound() { StoreStatus = Status{false, 0}; }

// Error numbers set by the engine.
enum StoreError : uint16_t {
  kErrCreatePath = 9900,        // create: path not found
  kErrTooManyFiles = 9901,      // too many open files
  kErrNotFound = 9903,          // open or delete: file not found
  kErrBadHandle = 9904,         // invalid handle
  kErrInvalidAccess = 9908,     // open refused: invalid access
  kErrFewFrames = 10000,        // AllocPageBuffer: fewer than 8 frames fit
  kErrAddRecordRolledBack = 10001,
  kErrDeleteRecordRolledBack = 10002,
  kErrAddKeyRolledBack = 10003,
  kErrDeleteKeyRolledBack = 10004,
  kErrOpenRefused = 10010,      // index file cannot be opened, or ModifiedMark set
  kErrAlreadyOpen = 10011,
  kErrRecordLength = 10020,
  kErrOpenAreaHeap = 10030,
  kErrCreateAreaHeap = 10040,
  kErrKeyCount = 10050,
  kErrKeyLength = 10055,
  kErrTooManyKeys = 10060,
  kErrShortRead = 10070,
  kErrShortWrite = 10075,
  kErrNotOpen = 10080,
  kErrCreateHeap = 10090,
  kErrOpenHeap = 10100,
  kErrDriveNotReady = 10110,
  kErrPageSize = 10120,
  kErrKeyTooLong = 10125,
  kErrPutRecordZero = 10130,
  kErrDeleteRecordZero = 10135,
  kErrDos = 10140,
  kErrFlushShared = 10150,
  kErrClose = 10160,
  kErrClearKeyNumber = 10171,
  kErrNextKeyNumber = 10172,
  kErrFindKeyNumber = 10174,
  kErrAddKeyNumber = 10178,
  kErrDeleteKeyNumber = 10179,
  kErrJournal = 10180,
  // A store file holds bytes the engine cannot have written: an item count above 62, a
  // used key length above the key's length, a page or record number outside its file, a
  // free chain that loops or disagrees with its count, a tree deeper than the search path.
  // The operation stops before it reads or writes anything on that basis. Hard failure.
  kErrDamaged = 10190,
  kErrKeyNotFound = 10200,
  kErrDeleteKeyMissing = 10220,
  kErrKeyExists = 10230,
  kErrNoNextKey = 10250,
  kErrCursorInvalid = 10255,
  kErrNetworkStart = 10310,
  kErrNetworkExit = 10315,
  kErrCreateClose = 10320,
  kErrLock = 10330,
  kErrUnlock = 10340,
  kErrReadUnlock = 10341,
  kErrGateUnlock = 10342,
  kErrSharedFile = 10355,
  kErrNodeInUse = 10358,  // open: another program has the store open with this node number
  kErrNetInfoHeap = 10356,
  kErrShareable = 10357,
  kErrClearKeyDos = 10359,
  kErrGetRecordDos = 10363,
  kErrFindKeyDos = 10364,
  kErrPutRecordDos = 10368,
  kErrAddRecordDos = 10369,
  kErrDeleteRecordDos = 10370,
  kErrAddKeyDos = 10371,
  kErrDeleteKeyDos = 10372,
  kErrNextKeyDos = 10373,
  kErrPutRecordUnlocked = 10375,
  kErrAddRecordUnlocked = 10376,
  kErrDeleteRecordUnlocked = 10377,
  kErrAddKeyUnlocked = 10378,
  kErrDeleteKeyUnlocked = 10379,
  kErrUsedRecordsDos = 10380,
  kErrLockListHeap = 10398,
};

// "ALLUSERS.IX key 2 page 17: item count 70 above 62", "ALLUSERS.DAT: read
// /srv/wc/ALLUSERS.DAT: Input/output error (errno 5), DOS error 31"; empty when the last
// operation succeeded or its failure had nothing beside the number.
std::string ErrorDetailText();
// The file layer after a DOS call failed (or wrote short) on `file`; keeps the host error.
void NoteFileFailure(const std::string& file, uint16_t dos_error);
// A damaged page or record found in `file` (0 for what is not known).
void NoteDamage(const std::string& file, int key, int32_t page, int32_t record,
                const std::string& what);

// Class of an error number: 0 none, 1 not found / end of data, 2 temporary (retry),
// 3 failed and rolled back, 4 hard failure, 99 not classified.
int ClassOf(uint16_t error);
// Class of the current error number.
int ErrorClass();

}  // namespace quillon::store
