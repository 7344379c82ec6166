// BiModem.Cfg: the record's fields and the staging programs' read-modify-write of record 0.
#include "common/bimodem_config.h"

#include <algorithm>

#include "common/node_env.h"
#include "common/record_fields.h"
#include "common/staging_messages.h"
#include "door/door_console.h"
#include "platform/runtime.h"
#include "platform/screen.h"

namespace quillon::node {

namespace rt = platform::rt;
namespace f = fields;

namespace {

struct ConfigState {
  rt::RecordFile file{BiModemConfig::kSize};
  BiModemConfig record;  // all zero until a read succeeds
  uint16_t pending_error = 0;  // of the write-back, reported at close
};

ConfigState& State() {
  static ConfigState state;
  return state;
}

void PutDirectory(std::array<uint8_t, BiModemConfig::kSize>& bytes, size_t offset,
                  std::string_view text) {
  for (size_t i = 0; i < BiModemConfig::kDirectoryWidth; ++i) {
    bytes[offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
  }
}

std::string GetDirectory(const std::array<uint8_t, BiModemConfig::kSize>& bytes,
                         size_t offset) {
  return std::string(reinterpret_cast<const char*>(bytes.data() + offset),
                     BiModemConfig::kDirectoryWidth);
}

}  // namespace

uint8_t BiModemConfig::TimeLimitByte(int index) const {
  return index >= 0 && index < 4 ? bytes[kTimeLimit + static_cast<size_t>(index)] : 0;
}
int32_t BiModemConfig::ByteLimit() const { return f::I32(bytes, kByteLimit); }
int32_t BiModemConfig::PortSpeed() const { return f::I32(bytes, kPortSpeed); }
uint8_t BiModemConfig::PortNumber() const { return f::U8(bytes, kPortNumber); }
std::string BiModemConfig::UploadDirectory() const { return GetDirectory(bytes, kUploadDirectory); }
std::string BiModemConfig::AbortDirectory() const { return GetDirectory(bytes, kAbortDirectory); }
uint16_t BiModemConfig::StartWait() const { return f::U16(bytes, kStartWait); }

void BiModemConfig::SetTimeLimit(uint16_t minutes_left) {
  uint16_t minutes = std::min(minutes_left, kMaxMinutes);
  bytes[kTimeLimit] = 0;
  bytes[kTimeLimit + 1] = 0;
  bytes[kTimeLimit + 2] = static_cast<uint8_t>(minutes % 60);
  bytes[kTimeLimit + 3] = static_cast<uint8_t>(minutes / 60);
}
void BiModemConfig::SetByteLimit(int32_t bytes_allowed) { f::PutI32(bytes, kByteLimit, bytes_allowed); }
void BiModemConfig::SetPortSpeed(int32_t speed) { f::PutI32(bytes, kPortSpeed, speed); }
void BiModemConfig::SetPortNumber(uint8_t port) { f::PutU8(bytes, kPortNumber, port); }
void BiModemConfig::SetStartWait(uint16_t seconds) { f::PutU16(bytes, kStartWait, seconds); }

void BiModemConfig::SetDirectories(std::string_view directory) {
  std::string_view upload = directory.substr(0, std::min(directory.size(), kDirectoryWidth));
  PutDirectory(bytes, kUploadDirectory, upload);
  // A directory of more than 74 characters would push "ABORT\" past the field into
  // BiModem's own bytes; the abort directory is then made under its first 74 characters.
  std::string abort(upload.substr(0, std::min(upload.size(), kDirectoryWidth - kAbortSuffix.size())));
  abort += kAbortSuffix;
  PutDirectory(bytes, kAbortDirectory, abort);
}

void OpenBiModemConfig(const std::string& path) {
  ConfigState& s = State();
  rt::SetFileMode(66);
  s.file.Assign(path);
  uint16_t err = s.file.Reset();
  rt::SetFileMode(64);
  if (err != 0) FatalError(msg::kConfigNotFound);
}

void UpdateBiModemConfig(Program program, std::string_view directory,
                         uint16_t minutes_left, uint16_t size_value, uint16_t port_speed,
                         uint8_t port_number) {
  ConfigState& s = State();
  // Read into a scratch buffer: a short record must not leave part of the file in the
  // record whose start-up wait the caller is told.
  std::array<uint8_t, BiModemConfig::kSize> read{};
  uint16_t err = s.file.Seek(0);
  if (err == 0) err = s.file.Read(read.data());
  if (err != 0) {
    platform::screen::WriteMessage("\r\n" + std::string(msg::kBiModemConfigReadFailed) + std::to_string(err) +
                            "\r\n");
  } else {
    BiModemConfig& c = s.record;
    c.bytes = read;
    c.SetDirectories(directory);
    c.SetPortSpeed(port_speed);
    c.SetPortNumber(port_number);
    c.SetByteLimit(static_cast<int32_t>(size_value) * 1024);
    c.SetTimeLimit(minutes_left);
    s.pending_error = s.file.Seek(0);
    if (s.pending_error == 0) s.pending_error = s.file.Write(c.bytes.data());
  }
  std::string wait = std::to_string(s.record.StartWait());
  if (program == Program::kStageDl) {
    door::WriteLine("");
    door::WriteLine(msg::kStartWaitDl + wait + msg::kStartWaitEnd);
  } else {
    door::WriteColour(msg::kYellow);
    door::WriteLine(msg::kStartWaitUl + wait + msg::kStartWaitEnd);
  }
}

void CloseBiModemConfig() {
  ConfigState& s = State();
  uint16_t err = s.pending_error;
  s.pending_error = 0;
  uint16_t closed = s.file.IsOpen() ? s.file.Close() : 0;
  rt::IoCheck(err != 0 ? err : closed);
}

void ResetBiModemConfigForTests() {
  ConfigState& s = State();
  if (s.file.IsOpen()) s.file.Close();
  s.record = BiModemConfig{};
  s.pending_error = 0;
}

}  // namespace quillon::node
