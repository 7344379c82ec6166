// The keyed store's process-wide result of the last operation.
#pragma once

#include <cstdint>

namespace quillon::store {

struct Status {
  bool ok = true;
  uint16_t error = 0;
};

// Every store operation sets ok and clears the error number on entry.
extern Status StoreStatus;

inline void ClearStatus() { StoreStatus = Status{}; }
inline void Fail(uint16_t error) { StoreStatus = Status{false, error}; }

}  // namespace quillon::store
