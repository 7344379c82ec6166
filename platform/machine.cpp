/*
 * Answers identity questions from settings, each as an optional that is empty when there is no
 * usable value. The numeric answers share one range check, and only the machine name falls back on
 * the host's own.
 */
#include "platform/machine.h"

#include <unistd.h>

#include "platform/settings.h"

namespace quillon::platform::machine {
namespace {

// The limit makes the callers' narrowing casts exact: with 65535, a setting of 70000 gives nothing
// instead of wrapping to 4464.
std::optional<int64_t> Number(const char* name, int64_t max) {
  if (!Setting(name)) return std::nullopt;
  int64_t v = SettingNumber(name, -1);
  if (v < 0 || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> MachineName() {
  std::string name;
  if (auto s = Setting("MACHINE_NAME")) {
    name = *s;
  } else {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
    name = host;
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
  }
  if (name.empty()) return std::nullopt;
  // Pads and cuts alike: a name of 5 characters gains ten blanks, one of 20 loses its last five.
  name.resize(15, ' ');
  return name;
}

std::optional<uint8_t> NetWareConnection() {
  auto v = Number("NETWARE_CONNECTION", 255);
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

std::optional<uint16_t> NetWareConnectionsSupported() {
  auto v = Number("NETWARE_CONNECTIONS", 65535);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::optional<uint16_t> Int38Station() {
  auto v = Number("INT38_STATION", 65535);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::optional<uint8_t> Int7FStation() {
  auto v = Number("INT7F_STATION", 255);
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

}  // namespace quillon::platform::machine
