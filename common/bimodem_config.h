// BiModem.Cfg: BiModem's one 655-byte settings record, and the staging programs' rewrite of
// the fields that carry this node's port, the caller's allowance and the upload directory.
// Every other byte is BiModem's and goes back exactly as read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/program.h"

namespace quillon::node {

struct BiModemConfig {
  static constexpr uint32_t kSize = 655;
  static constexpr size_t kTimeLimit = 0;  // 4 bytes: 0, 0, minutes, hours
  static constexpr size_t kByteLimit = 4;
  static constexpr size_t kPortSpeed = 8;
  static constexpr size_t kPortNumber = 12;
  static constexpr size_t kUploadDirectory = 121;
  static constexpr size_t kStartWait = 375;
  static constexpr size_t kAbortDirectory = 474;
  static constexpr size_t kDirectoryWidth = 80;
  // The abort directory is the upload directory with this appended.
  static constexpr std::string_view kAbortSuffix = "ABORT\\";
  // The most minutes the two time bytes can say: 255 hours and 59 minutes.
  static constexpr uint16_t kMaxMinutes = 255 * 60 + 59;
  std::array<uint8_t, kSize> bytes{};

  uint8_t TimeLimitByte(int index) const;   // 0 to 3
  int32_t ByteLimit() const;
  int32_t PortSpeed() const;
  uint8_t PortNumber() const;
  std::string UploadDirectory() const;  // the 80 bytes, blanks included
  std::string AbortDirectory() const;
  uint16_t StartWait() const;

  // Minutes beyond kMaxMinutes are held at it: the low 8 bits of the hours would hand the
  // caller a few minutes instead of days.
  void SetTimeLimit(uint16_t minutes_left);
  void SetByteLimit(int32_t bytes_allowed);
  void SetPortSpeed(int32_t speed);
  void SetPortNumber(uint8_t port);
  // Both directory fields from one directory: its first 80 characters, blank-filled; the
  // abort field holds at most its first 74, so that "ABORT\" always fits.
  void SetDirectories(std::string_view directory);
  void SetStartWait(uint16_t seconds);  // tests and the transfer stand-in
};

// Opens the file (read and write, deny none); FatalError("BiModem.Cfg could not be
// located") when it cannot.
void OpenBiModemConfig(const std::string& path);
// Reads record 0, writes the staging fields, writes the record back and tells the caller
// the start-up wait. A record that cannot be read is reported on the local screen, left
// unwritten, and the wait (0) is still told, in the wording of `program` (STAGEDL or STAGEUL).
void UpdateBiModemConfig(Program program, std::string_view directory,
                         uint16_t minutes_left, uint16_t size_value, uint16_t port_speed,
                         uint8_t port_number);
// Closes the file; a failed seek or write of the update ends the program here with the I/O
// error report.
void CloseBiModemConfig();

// Tests: closes the file and forgets the record.
void ResetBiModemConfigForTests();

}  // namespace quillon::node
