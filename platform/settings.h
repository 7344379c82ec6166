// Settings of the machine the programs run on: environment variables named QUILLON_<name>.
// They describe the host (drives, UARTs, heap, clock), never the system's own behaviour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillon::platform {

// The value of QUILLON_<name>, or nothing when it is unset.
std::optional<std::string> Setting(const std::string& name);

// QUILLON_<name> as a non-negative integer; `fallback` when unset or not a number.
int64_t SettingNumber(const std::string& name, int64_t fallback);

}  // namespace quillon::platform
