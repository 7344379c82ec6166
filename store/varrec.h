// Variable-length records of the keyed store: what store.h does not yet declare (the
// bounded whole-record read and the error numbers of section chains).
//
// A variable-length record is a chain of sections, each one record slot of the store. With
// S the record length, every section keeps its byte count at S - 6 (16-bit) and the number
// of the next section at S - 4 (32-bit, 0 at the end); the first section carries up to
// S - 6 record bytes from offset 0, a continuation section carries up to S - 7 from offset
// 1 behind the byte 1. The record's number is the number of its first section.
#pragma once

#include <cstdint>

#include "store/store.h"

namespace quillon::store {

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

// Reads the whole record into `destination`, which holds `capacity` bytes; `length` is the
// number of bytes placed there (on failure too). A record longer than `capacity` fails with
// kErrVarRecTooLong instead of running past the destination.
void GetVarRecord(StoreHandle handle, int32_t number, void* destination, uint16_t capacity,
                  uint16_t& length);

}  // namespace quillon::store
