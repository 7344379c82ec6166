// BIMODEM.LOG: BiModem's record of every file it moved in a transfer, and the routines that
// open it, walk it, pick a record's fields apart and look the moved file up on disk.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.h"

namespace quillon::node {

// One log record: 236 bytes, read only.
struct BiModemLogRecord {
  static constexpr uint32_t kSize = 236;
  static constexpr size_t kPathOffset = 9;
  static constexpr size_t kPathWidth = 79;
  static constexpr size_t kDescriptionOffset = 89;
  static constexpr size_t kDescriptionWidth = 80;
  std::array<uint8_t, kSize> bytes{};

  char Direction() const { return static_cast<char>(bytes[8]); }  // 'R' received, 'S' sent
  bool Received() const { return Direction() == 'R'; }
  bool Sent() const { return Direction() == 'S'; }
  char Status() const { return static_cast<char>(bytes[88]); }
  // "D" and "A" mark a transfer that did not complete.
  bool Completed() const { return Status() != 'D' && Status() != 'A'; }
  std::string_view PathField() const;
  std::string_view DescriptionField() const;
  int16_t Rate() const;  // 169: what BiModem reports as CPS

  // Writers (the transfer stand-in, tests). Text is cut to the field's width and the rest
  // of the field filled with `fill`.
  void SetDirection(char direction) { bytes[8] = static_cast<uint8_t>(direction); }
  void SetStatus(char status) { bytes[88] = static_cast<uint8_t>(status); }
  void SetPathField(std::string_view text, char fill = '\0');
  void SetDescriptionField(std::string_view text, char fill = '\0');
  void SetRate(int16_t rate);
};

// `records` become the whole log at `path` in one piece: written beside it, then renamed over
// it, so a reader never sees half a log. False with the host's reason in `error`.
bool WriteBiModemLog(const std::string& path, const std::vector<BiModemLogRecord>& records,
                     std::string& error);

// Which program reads the log: they report a missing or empty log differently.
enum class LogReader { kSettleDl, kSettleUl };

// The open log.
struct BiModemLog {
  platform::rt::RecordFile file{BiModemLogRecord::kSize};
};

// Opens the log for reading (deny none). A log that cannot be opened or holds no whole
// record ends the program: SETTLEDL through FatalError, SETTLEUL with its own row-20 message
// and exit code 0 at once.
void OpenBiModemLog(BiModemLog& log, const std::string& path, LogReader reader);
// The next record in file order; false at the end, at a short last record or on an error.
bool ReadNextLogRecord(BiModemLog& log, BiModemLogRecord& record);
void CloseBiModemLog(BiModemLog& log);

struct LogPath {
  std::string path;   // up to 79 characters
  std::string extra;  // after a comma: the password the sender attached; may be empty
};
LogPath SplitLogPath(const BiModemLogRecord& record);

// Why a logged path names no file a settlement may take.
enum class LogPathFault {
  kNone,
  kControlCharacter,  // no DOS name holds one; in a log line or on a terminal it would act
  kClimbs,            // a ".." among its names: it climbs out of its directory
};
LogPathFault CheckLogPath(std::string_view path);

// The characters after the last backslash, slash or colon; the whole path when there is
// none. At most 80 characters.
std::string FileNameOfPath(std::string_view path);

// The description up to its last character that is neither NUL nor blank; may be empty.
std::string LogDescription(const BiModemLogRecord& record);

// The rate in decimal cut to 3 characters, or to 4 when it is 9999 or more.
std::string RateText(const BiModemLogRecord& record);
std::string RateText(int16_t rate);

struct FileFacts {
  bool found = false;
  int32_t size = 0;   // bytes
  uint16_t date = 0;  // day number of the DOS date stamp (set only when found)
  int32_t time = 0;   // seconds after midnight of the DOS time stamp (set only when found)
};
// Looks `path` up with a directory search matching entries of any attribute. A path with
// wildcard characters or a NUL names no single file and is not found.
FileFacts GetFileFacts(const std::string& path);

}  // namespace quillon::node
