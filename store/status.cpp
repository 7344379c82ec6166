#include "store/status.h"

namespace quillon::store {

Status StoreStatus;

}  // namespace quillon::store
