// BIMODEM.LOG: opening check, sequential reader, field derivations and the on-disk lookup.
#include "common/bimodem_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/control_characters.h"
#include "common/day_number.h"
#include "common/messages.h"
#include "common/node_env.h"
#include "common/record_fields.h"
#include "platform/dos.h"
#include "platform/screen.h"

namespace quillon::node {

namespace rt = platform::rt;
namespace dos = platform::dos;
namespace screen = platform::screen;

namespace {

// The description fills bytes 89 to 168, so the two rate bytes follow it directly, at 169 and 170.
constexpr size_t kRateOffset = 169;
constexpr size_t kMaxFileName = 80;

// A comma ends the path but is no fill, so an attached word may itself hold commas: "X.ZIP,A,B"
// splits into "X.ZIP" and "A,B".
bool EndsPath(char c) { return c == ',' || c == ' ' || c == '\0'; }
bool IsFill(char c) { return c == ' ' || c == '\0'; }

// Overwrites the whole width, so nothing of an earlier, longer text stays behind. Text that fills
// the field gets no terminator; readers must go by the width.
void SetField(std::array<uint8_t, BiModemLogRecord::kSize>& bytes, size_t offset, size_t width,
              std::string_view text, char fill) {
  for (size_t i = 0; i < width; ++i) {
    bytes[offset + i] = static_cast<uint8_t>(i < text.size() ? text[i] : fill);
  }
}

// Neither branch returns, which lets OpenBiModemLog carry on after its checks as if the log were
// good.
[[noreturn]] void NoLog(LogReader reader) {
  if (reader == LogReader::kSettleDl) FatalError(msg::kSettleDlNoLog);
  screen::Clear();
  screen::WriteAt(20, 1, 12, msg::kSettleUlLogLabel);
  screen::WriteAt(20, 7, 15, msg::kSettleUlNoLog);
  rt::Halt(0);
}

}  // namespace

// The view points into this record's own bytes: it must not outlive the record, and reading the
// next record into the same object changes what it shows.
std::string_view BiModemLogRecord::PathField() const {
  return {reinterpret_cast<const char*>(bytes.data() + kPathOffset), kPathWidth};
}
std::string_view BiModemLogRecord::DescriptionField() const {
  return {reinterpret_cast<const char*>(bytes.data() + kDescriptionOffset), kDescriptionWidth};
}
int16_t BiModemLogRecord::Rate() const { return fields::I16(bytes, kRateOffset); }

void BiModemLogRecord::SetPathField(std::string_view text, char fill) {
  SetField(bytes, kPathOffset, kPathWidth, text, fill);
}
void BiModemLogRecord::SetDescriptionField(std::string_view text, char fill) {
  SetField(bytes, kDescriptionOffset, kDescriptionWidth, text, fill);
}
void BiModemLogRecord::SetRate(int16_t rate) {
  fields::PutU16(bytes, kRateOffset, static_cast<uint16_t>(rate));
}

bool WriteBiModemLog(const std::string& path, const std::vector<BiModemLogRecord>& records,
                     std::string& error) {
  std::string bytes;
  for (const BiModemLogRecord& r : records) {
    bytes.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
  }
  std::string temp = path + ".quillon-part";
  FILE* out = std::fopen(temp.c_str(), "wb");
  bool ok = out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (out != nullptr && std::fclose(out) != 0) ok = false;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

void OpenBiModemLog(BiModemLog& log, const std::string& path, LogReader reader) {
  if (log.file.IsOpen()) log.file.Close();
  // The file mode is a runtime-wide setting that Reset uses. It is put back before the error is
  // looked at, because NoLog does not return. 64 is read-only access with deny-none sharing.
  uint8_t saved_mode = rt::FileMode();
  rt::SetFileMode(64);
  log.file.Assign(path);
  uint16_t error = log.file.Reset();
  rt::SetFileMode(saved_mode);
  if (error != 0) NoLog(reader);
  uint32_t length = 0;
  // The length counts only if the call succeeded, hence the order of the two tests. A log of 235
  // bytes is refused, one of 236 accepted.
  if (dos::FileLength(log.file.handle(), length) != 0 || length < BiModemLogRecord::kSize) {
    NoLog(reader);
  }
}

bool ReadNextLogRecord(BiModemLog& log, BiModemLogRecord& record) {
  if (!log.file.IsOpen()) return false;
  return log.file.Read(record.bytes.data()) == 0;
}

void CloseBiModemLog(BiModemLog& log) {
  if (log.file.IsOpen()) log.file.Close();
}

LogPath SplitLogPath(const BiModemLogRecord& record) {
  std::string_view field = record.PathField();
  LogPath out;
  // The first character always belongs to the path, even a comma.
  size_t end = 1;
  while (end < field.size() && !EndsPath(field[end])) ++end;
  out.path = std::string(field.substr(0, end));
  // Only a comma introduces the extra word; after a blank or NUL it stays empty. With
  // "C:\UP\X.ZIP,PW" end is 11, start 12 and stop 14. A comma in the last byte makes start 79, the
  // field's size, where substr still yields an empty string.
  if (end < field.size() && field[end] == ',') {
    size_t start = end + 1;
    size_t stop = start;
    while (stop < field.size() && !IsFill(field[stop])) ++stop;
    out.extra = std::string(field.substr(start, stop - start));
  }
  return out;
}

LogPathFault CheckLogPath(std::string_view path) {
  if (HasControlCharacter(path)) return LogPathFault::kControlCharacter;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/:", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return LogPathFault::kClimbs;
    start = end + 1;
  }
  return LogPathFault::kNone;
}

std::string FileNameOfPath(std::string_view path) {
  // A slash separates too: paths on this host may be host-style.
  size_t cut = path.find_last_of("\\:/");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  return std::string(name.substr(0, kMaxFileName));
}

std::string LogDescription(const BiModemLogRecord& record) {
  std::string_view field = record.DescriptionField();
  // The explicit length 2 matters: built from the bare literal, the view would stop at the NUL,
  // hold no characters, and nothing would be trimmed.
  size_t last = field.find_last_not_of(std::string_view("\0 ", 2));
  if (last == std::string_view::npos) return {};
  return std::string(field.substr(0, last + 1));
}

// A minus sign counts as a character: 1650 gives "165", 12345 gives "1234" and -1234 gives "-12".
std::string RateText(int16_t rate) {
  std::string text = std::to_string(rate);
  return text.substr(0, rate < 9999 ? 3 : 4);
}

std::string RateText(const BiModemLogRecord& record) { return RateText(record.Rate()); }

FileFacts GetFileFacts(const std::string& path) {
  FileFacts facts;
  // The log is outside input: a pattern would match some other file.
  if (path.empty() || path.find_first_of(std::string_view("*?\0", 3)) != std::string::npos) {
    return facts;
  }
  dos::FindData data;
  // On a miss the facts go back with found false and the rest zero. A directory matches as well,
  // so found does not promise an ordinary file.
  if (dos::FindFirst(path, dos::kAnyFile, data) != dos::kOk) return facts;
  facts.found = true;
  facts.size = static_cast<int32_t>(data.size);
  facts.date = DayNumberOfDosDate(data.date);
  facts.time = SecondsOfDosTime(data.time);
  return facts;
}

}  // namespace quillon::node
