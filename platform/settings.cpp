/*
 * Reads the environment afresh on every call, so changes made during a run are seen.
 */
#include "platform/settings.h"

#include <cstdlib>

namespace quillon::platform {

std::optional<std::string> Setting(const std::string& name) {
  const char* v = std::getenv(("QUILLON_" + name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

int64_t SettingNumber(const std::string& name, int64_t fallback) {
  auto v = Setting(name);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  // Base 0 accepts prefixes: 0x10 gives 16, 010 gives 8.
  long long n = std::strtoll(v->c_str(), &end, 0);
  if (end == nullptr || *end != '\0' || n < 0) return fallback;
  return n;
}

}  // namespace quillon::platform
