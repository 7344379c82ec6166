// ACTIVITY.nnn, DOOR.SYS and the erasing of the node's work files.
#include "common/activity_log.h"

#include <algorithm>
#include <cstdio>

#include "common/control_characters.h"
#include "common/day_number.h"
#include "common/messages.h"
#include "common/node_env.h"
#include "common/user_db_access.h"
#include "common/wildcat_files.h"
#include "platform/dos.h"
#include "platform/runtime.h"
#include "platform/screen.h"

namespace quillon::node {

namespace dos = platform::dos;
namespace rt = platform::rt;
namespace screen = platform::screen;

namespace {

constexpr int kEraseRow = 20;
constexpr int kEraseColumn = 1;
constexpr uint8_t kWhite = 15;
constexpr char kCrLf[] = "\r\n";

// DOOR.SYS while it may be on disk: the handler that erases it on the way out.
struct DoorSysState {
  std::string path;  // empty when none was written or it has been erased
  bool handler_installed = false;
  rt::ExitProc previous = nullptr;
};
DoorSysState g_door_sys;

void EraseDoorSysOnExit() {
  rt::SetExitProcedure(g_door_sys.previous);
  g_door_sys.handler_installed = false;
  // Quietly: the screen shows why the program ends, and that must stay readable.
  if (!g_door_sys.path.empty()) dos::Delete(g_door_sys.path);
  g_door_sys.path.clear();
}

void ReportEraseFailure(std::string_view name) {
  screen::Clear();
  screen::WriteAt(kEraseRow, kEraseColumn, kWhite, std::string(msg::kEraseFailed) + std::string(name));
}

// Erases `path`; a failure is reported under `name`.
void Erase(const std::string& path, std::string_view name) {
  if (dos::Delete(path) != dos::kOk) ReportEraseFailure(name);
}

// Any entry of that name counts: a directory where the file belongs cannot be erased and
// is reported, not passed over; a symbolic link (dangling or not) is erased itself, never
// what it points to.
void EraseWhenPresent(const std::string& path, std::string_view name) {
  uint8_t attributes = 0;
  if (dos::GetAttributes(path, attributes) == dos::kOk || dos::IsLink(path)) Erase(path, name);
}

std::string ActivityPath() {
  return Environment().home_path + "ACTIVITY." + Environment().node_suffix;
}

std::string DoorSysPath() { return Environment().node_path + msg::kDoorSysName; }

void AppendLines(std::initializer_list<std::string_view> lines) {
  rt::TextFile log;
  log.Assign(ActivityPath());
  if (log.Append() != 0) return;
  // One entry, one line: nothing in it may end the line early or act on the terminal the
  // sysop reads the log on.
  for (std::string_view line : lines) {
    if (log.WriteLine(EscapedControlCharacters(line)) != 0) break;
  }
  log.Close();
}

}  // namespace

std::string CancelledUploadLine(std::string_view file_name) {
  return msg::kActivityCancelled + std::string(file_name);
}

std::string UploadLine(std::string_view file_name, std::string_view area_name) {
  return msg::kActivityUploadFile + std::string(file_name) + msg::kActivityUploadArea +
         std::string(area_name);
}

std::string DescriptionLine(std::string_view description) {
  return msg::kActivityUploadDesc + std::string(description);
}

std::string DownloadLine(std::string_view file_name, uint16_t area, std::string_view rate_text) {
  return msg::kActivityDownloadFile + std::string(file_name) + msg::kActivityDownloadArea +
         std::to_string(area) + msg::kActivityDownloadRate + std::string(rate_text) +
         msg::kActivityDownloadEnd;
}

void AppendActivity(std::string_view line) { AppendLines({line}); }

void AppendActivity(std::string_view line1, std::string_view line2) {
  AppendLines({line1, line2});
}

uint32_t ActivityLength() {
  dos::Handle handle = dos::kNoHandle;
  if (dos::Open(ActivityPath(), dos::kRead | dos::kDenyNone, handle) != dos::kOk) return 0;
  uint32_t length = 0;
  if (dos::FileLength(handle, length) != dos::kOk) length = 0;
  dos::Close(handle);
  return length;
}

void ResumeActivity(std::initializer_list<std::string_view> lines, uint32_t before) {
  std::string text;
  // As AppendLines writes them, to be compared with what reached the log.
  for (std::string_view line : lines) text += EscapedControlCharacters(line) + kCrLf;
  std::string there;
  dos::Handle handle = dos::kNoHandle;
  if (dos::Open(ActivityPath(), dos::kRead | dos::kDenyNone, handle) == dos::kOk) {
    uint32_t length = 0;
    if (dos::FileLength(handle, length) == dos::kOk && length > before) {
      const uint32_t want = std::min<uint32_t>(length - before, static_cast<uint32_t>(text.size()) + 1);
      there.resize(want);
      uint16_t done = 0;
      if (dos::ReadAt(handle, before, there.data(), static_cast<uint16_t>(want), done) != dos::kOk) done = 0;
      there.resize(done);
    }
    dos::Close(handle);
  }
  if (there.size() >= text.size() && there.compare(0, text.size(), text) == 0) return;
  if (there.empty() || there.size() > text.size() || text.compare(0, there.size(), there) != 0) {
    AppendLines(lines);
    return;
  }
  rt::TextFile log;
  log.Assign(ActivityPath());
  if (log.Append() != 0) return;
  log.Write(text.substr(there.size()));
  log.Close();
}

std::string DoorSysDate(uint16_t day_number) {
  CalendarDate d = DateOfDayNumber(day_number);
  char text[40];
  std::snprintf(text, sizeof text, "%2d/%02d/%02d", d.month % 100, d.day % 100, d.year % 100);
  return text;
}

std::string DoorSysText() {
  const WildcatFiles& files = Files();
  const NodeInfoRecord& node = files.node;
  const db::UserRecord& user = db::UserBuffer();
  const NodeEnvironment& env = Environment();
  uint16_t minutes = user.MinutesLeft();
  const std::string lines[] = {
      "COM" + std::to_string(env.port) + ":",
      std::to_string(node.ConnectSpeed()),
      "8",
      std::to_string(env.node_number),
      std::to_string(files.port_speed),
      "Y",
      "Y",
      "Y",
      "Y",
      node.CallerName(),
      node.Location(),
      user.DoorSysLine12(),
      user.DoorSysLine13(),
      user.DoorSysLine14(),
      node.SecurityText(),
      std::to_string(user.DoorSysLine16()),
      DoorSysDate(user.LastCallDate()),
      std::to_string(static_cast<uint16_t>(minutes * 60u)),
      std::to_string(minutes),
      user.AnsiColour() ? "GR" : "NG",
      std::to_string(user.DoorSysLine21()),
  };
  std::string text;
  for (const std::string& line : lines) text += line + kCrLf;
  return text;
}

void WriteDoorSys() {
  db::LoadCallerRecord();
  const std::string path = DoorSysPath();
  if (!g_door_sys.handler_installed) {
    g_door_sys.previous = rt::ExitProcedure();
    rt::SetExitProcedure(EraseDoorSysOnExit);
    g_door_sys.handler_installed = true;
  }
  // Noted before it is created: a failure half way still leaves nothing behind.
  g_door_sys.path = path;
  dos::Handle handle = dos::kNoHandle;
  rt::IoCheck(dos::CreateOwnerOnly(path, 0, handle));
  const std::string text = DoorSysText();
  uint16_t done = 0;
  uint16_t err = dos::Write(handle, text.data(), static_cast<uint16_t>(text.size()), done);
  if (err == 0 && done != text.size()) err = rt::kDiskWriteError;
  uint16_t closed = dos::Close(handle);
  rt::IoCheck(err != 0 ? err : closed);
}

void EraseDoorSys() {
  Erase(DoorSysPath(), msg::kDoorSysName);
  g_door_sys.path.clear();
}

void EraseScanBad() {
  EraseWhenPresent(Environment().node_path + msg::kScanBadName, msg::kScanBadName);
}

void EraseDescFile(const std::string& name, bool only_when_present) {
  const std::string path = Environment().node_path + name;
  if (only_when_present) {
    EraseWhenPresent(path, name);
  } else {
    Erase(path, name);
  }
}

void EraseTransferFiles() {
  const NodeEnvironment& env = Environment();
  const std::string ep = env.node_path + "EP\\";
  EraseWhenPresent(ep + msg::kDszLogName, msg::kDszLogName);
  const std::string path_list = msg::kPathListName + env.node_suffix;
  EraseWhenPresent(ep + path_list, path_list);
  const std::string ul_area = msg::kUlAreaName + env.node_suffix;
  EraseWhenPresent(ep + ul_area, ul_area);
}

void ResetDoorSysForTests() {
  if (g_door_sys.handler_installed && rt::ExitProcedure() == EraseDoorSysOnExit) {
    rt::SetExitProcedure(g_door_sys.previous);
  }
  g_door_sys = DoorSysState{};
}

}  // namespace quillon::node
