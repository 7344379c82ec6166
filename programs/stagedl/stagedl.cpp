// STAGEDL's upload-area dialogue, UlArea file and the queued files' extra directories.
#include "programs/stagedl/stagedl.h"

#include <string>

#include "common/database.h"
#include "common/file_db_access.h"
#include "common/node_env.h"
#include "common/path_list.h"
#include "common/staging_messages.h"
#include "common/wildcat_files.h"
#include "door/door_console.h"
#include "platform/dos.h"
#include "platform/runtime.h"

namespace quillon::stagedl {

namespace rt = platform::rt;
namespace msg = node::msg;
using node::Files;

namespace {

// Width an odd-numbered area's entry is padded to, so that the even-numbered one after it starts
// at column 38. A longer entry is not cut and pushes its neighbour to the right.
constexpr size_t kListColumn = 37;
constexpr size_t kListedNameLength = 12;

bool MayUploadAnywhere(const node::SecLevelRecord& level, uint16_t highest) {
  // The counter is wider than `highest`: a 16-bit one would wrap from 65535 to 0 and the loop
  // would never end.
  for (uint32_t n = 1; n <= highest; ++n) {
    if (level.MayUpload(static_cast<uint16_t>(n))) return true;
  }
  return false;
}

// Odd-numbered areas start a line, even-numbered ones end it.
void ListUploadAreas(const node::SecLevelRecord& level, uint16_t highest) {
  door::DoorConsole& console = door::Console();
  for (uint32_t n = 1; n <= highest; ++n) {
    const auto area = static_cast<uint16_t>(n);
    if (!level.MayUpload(area)) continue;
    // Loads the area into the shared Files().area, replacing what was there. After a listing it
    // holds the last area shown, so the chosen area has to be read again before its directory is
    // used.
    node::ReadFileArea(area);
    std::string text = " " + std::to_string(area) + msg::kAreaSeparator + Files().area.Name();
    if (area % 2 == 1) {
      if (text.size() < kListColumn) text.resize(kListColumn, ' ');
      console.Write(text);
    } else {
      console.WriteLine(text);
    }
  }
}

// Without the characters 0 to 32 at either end.
std::string TrimControls(const std::string& line) {
  size_t first = 0, last = line.size();
  while (first < last && static_cast<uint8_t>(line[first]) <= 32) ++first;
  while (last > first && static_cast<uint8_t>(line[last - 1]) <= 32) --last;
  return line.substr(first, last - first);
}

}  // namespace

std::optional<uint16_t> AreaAnswer(std::string_view answer, uint16_t highest) {
  while (!answer.empty() && answer.back() == ' ') answer.remove_suffix(1);
  std::optional<int32_t> n = node::ConvertLong(answer);
  // The range is tested on the 32-bit value, before the cast: 65537 would otherwise turn into area
  // 1.
  if (!n || *n < 1 || *n > highest) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

// The inner loop ends with a number in range or with the request for the list; the outer one then
// checks the caller's right to that area. A number in range but not permitted brings the question
// again without a message.
uint16_t AskUploadArea() {
  const node::SecLevelRecord& level = Files().sec_level;
  const uint16_t highest = Files().config.HighestArea();
  // No answer could ever be accepted: the caller is not held in a question.
  if (!MayUploadAnywhere(level, highest)) return 0;
  door::DoorConsole& console = door::Console();
  console.WriteColour(msg::kWhite);
  console.Bell();
  console.WriteLine("");
  console.WriteLine(msg::kUploadWhileDownloading);
  for (;;) {
    std::optional<uint16_t> area;
    bool choices = false;
    for (;;) {
      console.WriteColour(msg::kYellow);
      console.WriteLine("");
      console.Write(msg::kWhichArea);
      console.WriteColour(msg::kCyan);
      std::string answer = console.ReadLine();
      if (answer == msg::kChoices) {
        choices = true;
        break;
      }
      area = AreaAnswer(answer, highest);
      if (area) break;
      // ReadLine returns at once without a carrier: asking again would never end.
      if (!console.CarrierPresent()) return 0;
    }
    console.WriteColour(msg::kYellow);
    // Tested before the answer is used, so an area typed just as the carrier dropped is discarded
    // and 0 returned.
    if (!console.CarrierPresent()) return 0;
    if (area && level.MayUpload(*area)) return *area;
    if (choices) ListUploadAreas(level, highest);
  }
}

void WriteUlAreaFile(uint16_t area) {
  const node::NodeEnvironment& env = node::Environment();
  rt::RecordFile file(2);
  file.Assign(env.node_path + "EP\\ULAREA." + env.node_suffix);
  // A new file each run: a link left at the name is removed, never written through.
  rt::IoCheck(file.RewriteFresh());
  // Low byte first, whatever the host's byte order: area 300 (0x012C) is written as 2C 01. The
  // array's length has to match the record size given to `file`.
  const uint8_t record[2] = {static_cast<uint8_t>(area), static_cast<uint8_t>(area >> 8)};
  rt::IoCheck(file.Write(record));
  rt::IoCheck(file.Close());
}

void AddListedFiles() {
  const std::string path = node::Environment().node_path + "EP\\FILES.LST";
  if (!platform::dos::FileExists(path)) return;
  rt::TextFile listed;
  listed.Assign(path);
  rt::IoCheck(listed.Reset());
  std::string line;
  while (listed.ReadLine(line)) {
    // Trimmed before the cut, so leading blanks do not use up the 12 characters of a DOS 8.3 name.
    std::string name = TrimControls(line).substr(0, kListedNameLength);
    int32_t record = 0;
    if (!db::FindFile(name, record)) continue;
    db::FileRecord file;
    if (!db::ReadFileRecord(record, file)) continue;
    // Opened and closed again for each file found, so the path list is not held open during the
    // next database lookup.
    rt::TextFile list;
    list.Assign(node::PathListPath());
    rt::IoCheck(list.AppendNoLink());
    rt::IoCheck(list.WriteLine(file.ExtraPath()));
    rt::IoCheck(list.Close());
  }
  rt::IoCheck(listed.Close());
}

}  // namespace quillon::stagedl
