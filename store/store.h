// The keyed record store: fixed-length records in a data file, up to ten B-tree keys in an
// index file, and a shared-access file, read and written exactly as Wildcat! does.
//
// Every operation clears StoreStatus on entry and leaves ok false with an error number on
// failure (store/status.h); nothing is thrown.
#pragma once

#include <cstdint>
#include <string>

#include "store/status.h"

namespace quillon::store {

struct StoreBlock;
// A store handle: the reference to an open store's block; nullptr while closed.
using StoreHandle = StoreBlock*;

constexpr int kMaxKeys = 10;
constexpr int kMaxKeyLength = 30;
constexpr int kMinRecordLength = 21;

// The caller's description of one key at creation.
struct KeyDescriptor {
  uint8_t length = 0;      // 1 to 30 bytes
  uint8_t duplicates = 0;  // 1: several records may carry the same key
};

// --- Engine -----------------------------------------------------------------------------

// Starts the engine if it has not started: the drive-not-ready handler goes in front of the
// critical-error chain and StoreCloseAll in front of the exit chain. Every operation below
// starts the engine itself; programs call it at start-up to fix the order of the chains.
void StoreEngineStart();
// Closes every open store in the order they were opened; the first error met stays in
// StoreStatus. Runs from the exit chain at program end.
void StoreCloseAll();
// Flush after setting the ModifiedMark (Part of the database layer's open mode).
void SetFlushMode(bool on);
// The reposition-on-next default given to every key at open: on for the door programs,
// off for the password list.
void SetRepositionDefault(bool on);

// --- Network (shared access) ------------------------------------------------------------

// Set before StoreInit: the network type (0 single user, 1 to 7 shared) and, for type 2,
// this station's node number.
void SetNetworkType(uint8_t type);
void SetNodeNumber(int16_t node);
uint8_t NetworkType();
int16_t NodeNumber();
// Starts the configured network type (type 0 when `network` is false): 10310 on failure.
void StoreInit(bool network);
// Leaves the network and restarts as type 0: 10315 on failure.
void StoreExit();

// --- Stores -----------------------------------------------------------------------------

// Creates the store's files (name without extension; "DATA;INDEX" names the index file
// apart) and leaves it open in `handle`.
void StoreCreate(StoreHandle& handle, const std::string& name, int32_t record_length,
                 int16_t key_count, const KeyDescriptor keys[kMaxKeys]);
void StoreOpen(StoreHandle& handle, const std::string& name);
void StoreOpenJournaled(StoreHandle& handle, const std::string& name);
// Releases the store's locks (publishing its changes) and closes it; the handle becomes
// nullptr, except after drive not ready (10110), when the store stays open.
void StoreClose(StoreHandle& handle);
// The write lock (one writer or many readers per store); changes require it.
void StoreLock(StoreHandle handle);
void StoreUnlock(StoreHandle handle);

// One database operation (a record with its keys) as one journaled unit: the changes
// between StoreBeginUnit and StoreEndUnit are journaled together and reach the disk at the
// end with one journal flush, one flush of each file written and one cut of the journal,
// so that a crash leaves all of them done or none (a peer replaying the journal gets the
// store as before the unit). Calls nest; the outermost end commits. A failed operation
// inside the unit rolls the whole unit back and reports the number of the unit's first
// change (10001 to 10004); a failed end reports it too, or the error of a rollback that
// failed (the journal then waits for the next replay). A store that is not journaled has nothing to group: the
// calls only count. Only StoreEndUnit commits: an unlock (or a close) inside a unit undoes
// it, as a program that ends in the middle of an operation must not leave half of it.
void StoreBeginUnit(StoreHandle handle);
void StoreEndUnit(StoreHandle handle);

int32_t RecordLength(StoreHandle handle);
int32_t UsedRecords(StoreHandle handle);

// --- Records ------------------------------------------------------------------------------

// Buffers are one record length long; the store copies in and out.
void AddRecord(StoreHandle handle, int32_t& number, const void* source);
void GetRecord(StoreHandle handle, int32_t number, void* destination);
void PutRecord(StoreHandle handle, int32_t number, const void* source);
void DeleteRecord(StoreHandle handle, int32_t number);

// --- Keys (key numbers 1 to n; key strings are bytes, cut to 30) -------------------------

void AddKey(StoreHandle handle, int16_t key, int32_t record, const std::string& key_string);
void DeleteKey(StoreHandle handle, int16_t key, int32_t record, const std::string& key_string);
// The first entry whose key equals `key_string`; the key's cursor stands on it.
void FindKey(StoreHandle handle, int16_t key, int32_t& record, const std::string& key_string);
// The entry after the cursor. With an invalid cursor and repositioning on, the search
// starts again from the caller's `record` and `key_string`.
void NextKey(StoreHandle handle, int16_t key, int32_t& record, std::string& key_string);
// The cursor stands before the first entry.
void ClearKey(StoreHandle handle, int16_t key);

// --- Page cache ----------------------------------------------------------------------------

// Makes a cache of as many page frames as fit while `reserve` bytes of heap stay free; fewer
// than 8 gives 10000 and no cache. Eight frames are built at once and the others as pages
// fill them, each only while the reserve stays free: the cache takes what the stores'
// pages need, up to that number. Answers the number of frames the cache may hold (not
// limited to 16 bits: a large heap setting gives a cache that holds a large index whole).
uint32_t AllocPageBuffer(int32_t reserve);
// Frees the cache without writing it; close the stores first.
void ReleasePageBuffer();

// --- Variable-length records ---------------------------------------------------------------
//
// A variable-length record is a chain of sections, each one record slot of the store. With
// S the record length, every section keeps its byte count at S - 6 (16-bit) and the number
// of the next section at S - 4 (32-bit, 0 at the end); the first section carries up to
// S - 6 record bytes from offset 0, a continuation section carries up to S - 7 from offset
// 1 behind the byte 1. The record's number is the number of its first section.

// Hard failures (error class 4) of the variable-length record operations.
enum VarRecError : uint16_t {
  // GetVarRecord: the record holds more bytes than the caller's capacity. The destination
  // holds the first `capacity` bytes and `length` says so; nothing beyond it is written.
  kErrVarRecTooLong = 10185,
  // A section chain that cannot have been written by these operations: it comes back to a
  // section already met, names a negative section number or one beyond the end of the data
  // file, or a section claims more bytes than it has room for. Reads stop before following
  // the damaged link; PutVarRecord writes nothing and frees nothing.
  kErrVarRecChain = 10186,
  // No section buffer is allocated (AllocVarRecBuffer), or it is shorter than the store's
  // record length. Nothing is read or written.
  kErrVarRecBuffer = 10187,
};

bool AllocVarRecBuffer(uint16_t size);
void ReleaseVarRecBuffer();
void AddVarRecord(StoreHandle handle, int32_t& number, const void* source, uint16_t length);
// Reads the whole record into `destination`, which holds `capacity` bytes; `length` is the
// number of bytes placed there (on failure too). A record longer than `capacity` fails with
// kErrVarRecTooLong instead of running past the destination.
void GetVarRecord(StoreHandle handle, int32_t number, void* destination, uint16_t capacity,
                  uint16_t& length);
// At most `maximum` bytes from the record's start; `destination` holds at least that many.
void GetVarRecordPart(StoreHandle handle, int32_t number, void* destination, uint16_t maximum);
void PutVarRecord(StoreHandle handle, int32_t number, const void* source, uint16_t length);

}  // namespace quillon::store
