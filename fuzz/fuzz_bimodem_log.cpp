// Fuzz target: BIMODEM.LOG as BiModem (or anything else) left it. Every whole record and the
// zero-padded tail go through the field derivations, which must stay inside their fields,
// and as far as the file record and the activity lines SETTLEDL would write for it, which
// must hold no control character; the input as a log file goes through the reader, which
// must hand back exactly its whole records in order.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/activity_log.h"
#include "common/bimodem_log.h"
#include "common/control_characters.h"
#include "fuzz/fuzz_support.h"
#include "platform/testing.h"
#include "programs/settledl/upload_settlement.h"

namespace {

using quillon::node::BiModemLogRecord;
namespace node = quillon::node;

bool EndsPath(char c) { return c == ',' || c == ' ' || c == '\0'; }

// What SETTLEDL takes of a received record: refused, or stored and logged without a single
// control character (the caller's typing and the sysop's files aside).
void CheckUpload(const BiModemLogRecord& record) {
  namespace settledl = quillon::settledl;
  const node::LogPath split = node::SplitLogPath(record);
  const node::LogPathFault fault = node::CheckLogPath(split.path);
  if (node::HasControlCharacter(split.path)) {
    QFUZZ_CHECK(fault == node::LogPathFault::kControlCharacter, "a control character refuses");
  }
  const std::string name = node::FileNameOfPath(split.path);
  if (!record.Completed()) {
    if (fault != node::LogPathFault::kControlCharacter) {
      QFUZZ_CHECK(!node::HasControlCharacter(node::CancelledUploadLine(name)),
                  "cancelled line without control characters");
    }
    return;
  }
  if (!record.Received() || fault != node::LogPathFault::kNone) return;
  settledl::Upload upload = settledl::LoggedUpload(record, split);
  QFUZZ_CHECK(!node::HasControlCharacter(upload.password), "password without control characters");
  upload.description = settledl::TrimDescription(upload.description);
  upload.uploader = "JOHN DOE";
  upload.area = 1;
  const std::string stored_name = settledl::UploadName(upload.path);
  const quillon::db::FileRecord stored = settledl::UploadRecord(upload, stored_name);
  QFUZZ_CHECK(!node::HasControlCharacter(stored.FileName()), "stored name");
  QFUZZ_CHECK(!node::HasControlCharacter(stored.Description()), "stored description");
  QFUZZ_CHECK(!node::HasControlCharacter(stored.Password()), "stored password");
  QFUZZ_CHECK(!node::HasControlCharacter(stored.Uploader()), "stored uploader");
  for (int slot = 1; slot <= quillon::db::FileRecord::kKeywordSlots; ++slot) {
    QFUZZ_CHECK(stored.Keyword(slot).empty(), "no keyword from the log");
  }
  QFUZZ_CHECK(!node::HasControlCharacter(node::UploadLine(stored_name, "New Uploads")),
              "upload line without control characters");
  QFUZZ_CHECK(!node::HasControlCharacter(node::DescriptionLine(upload.description)),
              "description line without control characters");
}

void CheckRecord(const BiModemLogRecord& record) {
  const std::string_view field = record.PathField();
  QFUZZ_CHECK(field.size() == BiModemLogRecord::kPathWidth, "path field width");

  node::LogPath split = node::SplitLogPath(record);
  QFUZZ_CHECK(!split.path.empty() && split.path.size() <= BiModemLogRecord::kPathWidth,
              "path length");
  QFUZZ_CHECK(field.substr(0, split.path.size()) == split.path, "path is the field's start");
  for (size_t i = 1; i < split.path.size(); ++i) {
    QFUZZ_CHECK(!EndsPath(split.path[i]), "path holds no end character after the first");
  }
  QFUZZ_CHECK(split.extra.size() + split.path.size() + 1 <= BiModemLogRecord::kPathWidth ||
                  split.extra.empty(),
              "extra lies inside the field");
  if (!split.extra.empty()) {
    QFUZZ_CHECK(field[split.path.size()] == ',', "extra follows a comma");
    QFUZZ_CHECK(field.substr(split.path.size() + 1, split.extra.size()) == split.extra,
                "extra is the text after the comma");
    QFUZZ_CHECK(split.extra.find_first_of(std::string_view(" \0", 2)) == std::string::npos,
                "extra holds no fill");
  }

  std::string name = node::FileNameOfPath(split.path);
  QFUZZ_CHECK(name.size() <= 80, "file name length");
  QFUZZ_CHECK(name.find_first_of("\\/:") == std::string::npos, "file name has no separator");
  QFUZZ_CHECK(split.path.find(name) != std::string::npos, "file name comes from the path");

  std::string description = node::LogDescription(record);
  const std::string_view dfield = record.DescriptionField();
  QFUZZ_CHECK(description.size() <= BiModemLogRecord::kDescriptionWidth, "description length");
  QFUZZ_CHECK(dfield.substr(0, description.size()) == description, "description is a prefix");
  if (!description.empty()) {
    QFUZZ_CHECK(description.back() != ' ' && description.back() != '\0', "description trimmed");
  }
  for (size_t i = description.size(); i < dfield.size(); ++i) {
    QFUZZ_CHECK(dfield[i] == ' ' || dfield[i] == '\0', "only fill after the description");
  }

  const int16_t rate = record.Rate();
  std::string text = node::RateText(record);
  QFUZZ_CHECK(text == node::RateText(rate), "rate text of the record and of its rate agree");
  QFUZZ_CHECK(!text.empty() && text.size() <= 4, "rate text length");
  QFUZZ_CHECK(std::to_string(rate).rfind(text, 0) == 0, "rate text is the number's start");
  CheckUpload(record);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("QUILLON_SCREEN", "none", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t kSize = BiModemLogRecord::kSize;
  const size_t whole = size / kSize;
  for (size_t r = 0; r <= whole; ++r) {
    BiModemLogRecord record;  // the tail is padded with zeros
    const size_t start = r * kSize;
    const size_t take = std::min(kSize, size - start);
    if (take > 0) std::memcpy(record.bytes.data(), data + start, take);
    CheckRecord(record);
  }
  // Paths of any length (the log holds 79 characters, callers may pass more).
  std::string_view all(reinterpret_cast<const char*>(data), size);
  QFUZZ_CHECK(node::FileNameOfPath(all).size() <= 80, "file name of a long path");
  QFUZZ_CHECK(!node::HasControlCharacter(node::EscapedControlCharacters(all)),
              "escaped text holds no control character");

  // The reader over the input as BIMODEM.LOG. A log without one whole record ends the
  // program by design, so only longer logs are opened.
  const std::string& dir = quillon::fuzz::ScratchDir();
  const std::string path = dir + "BIMODEM.LOG";
  quillon::platform::testing::WriteFile(path, std::string(all));
  if (whole > 0) {
    node::BiModemLog log;
    node::OpenBiModemLog(log, path, node::LogReader::kSettleUl);
    BiModemLogRecord record;
    size_t count = 0;
    while (node::ReadNextLogRecord(log, record)) {
      QFUZZ_CHECK(count < whole, "no more records than whole ones");
      QFUZZ_CHECK(std::memcmp(record.bytes.data(), data + count * kSize, kSize) == 0,
                  "record read as written");
      ++count;
    }
    QFUZZ_CHECK(count == whole, "every whole record read");
    QFUZZ_CHECK(!node::ReadNextLogRecord(log, record), "the end stays the end");
    node::CloseBiModemLog(log);

    // The lookup of the moved file, kept inside the scratch directory.
    node::LogPath split = node::SplitLogPath(record);
    node::FileFacts facts = node::GetFileFacts(dir + node::FileNameOfPath(split.path));
    if (facts.found) {
      QFUZZ_CHECK(facts.size >= 0, "size of a found file");
    }
  }
  quillon::fuzz::CloseStrayHandles();
  return 0;
}
