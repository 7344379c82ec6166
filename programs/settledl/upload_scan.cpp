// The sysop's upload scan: SCANFILE.BAT looked for, run through the command interpreter with
// SETTLEDL swapped out and the serial port handed over, and its verdict read back.
#include "programs/settledl/upload_scan.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/activity_log.h"
#include "common/messages.h"
#include "common/node_env.h"
#include "door/door_console.h"
#include "platform/dos.h"
#include "platform/path_search.h"
#include "platform/runtime.h"
#include "platform/screen.h"
#include "platform/swap.h"
#include "programs/settledl/messages.h"

namespace quillon::settledl {

namespace dos = platform::dos;
namespace swap = platform::swap;

namespace {

constexpr char kScanBatch[] = "SCANFILE.BAT";
constexpr char kScanCommand[] = "SCANFILE";
constexpr char kScanBad[] = "SCANFILE.BAD";
constexpr uint32_t kSwapAboveHeapTop = 64 * 1024;

std::string& StartDirectory() {
  static std::string directory;
  return directory;
}

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

char DriveLetter(uint8_t drive) { return static_cast<char>('A' + drive); }

bool HasDrive(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

dos::CriticalAnswer FailQuietly(const dos::CriticalError&) { return dos::kFail; }

// The file layer resolves both paths to one directory (or one file). Only a probe: a drive
// that is not there must not reach the store's critical-error handler, which would fail the
// next database call with drive not ready.
bool SameEntry(const std::string& a, const std::string& b) {
  dos::CriticalHandler previous = dos::SetCriticalHandler(FailQuietly);
  dos::MappedPath first = dos::MapPath(a);
  dos::MappedPath second = dos::MapPath(b);
  dos::SetCriticalHandler(previous);
  if (first.error != dos::kOk || second.error != dos::kOk) return false;
  std::error_code ec;
  return std::filesystem::equivalent(first.host, second.host, ec);
}

// The current directory as a DOS path ("C:\WC\NODE1"), when the current drive's mapping
// holds it; "" when the program runs outside every mapped drive.
std::string CurrentDosDirectory() {
  uint8_t drive = dos::CurrentDrive();
  std::string directory;
  if (dos::CurrentDirectory(0, directory) != dos::kOk) return "";
  std::string dos_form = std::string(1, DriveLetter(drive)) + ":\\" + directory;
  return SameEntry(dos_form, ".") ? dos_form : "";
}

std::string CurrentHostDirectory() {
  std::error_code ec;
  std::string directory = std::filesystem::current_path(ec).string();
  return ec ? "." : directory;
}

// The node directory to change into: the node path without its trailing separator, unless
// that would leave a bare drive or nothing (a root stays a root).
std::string NodeDirectory() {
  std::string directory = node::Environment().node_path;
  if (directory.size() > 1 && (directory.back() == '\\' || directory.back() == '/') &&
      !(directory.size() == 3 && directory[1] == ':')) {
    directory.pop_back();
  }
  return directory;
}

// Where SCANFILE.BAT is: the current directory, the start directory, then PATH.
std::string FindScanBatch() {
  std::vector<std::string> directories{""};
  if (!StartDirectory().empty()) directories.push_back(StartDirectory());
  for (std::string& d : dos::PathDirectories(EnvironmentValue("PATH"))) {
    directories.push_back(std::move(d));
  }
  return dos::FindInDirectories(kScanBatch, directories);
}

// How the interpreter is told which batch file to run. Started in the node directory it
// looks there and along PATH only, so a scan found elsewhere (the start directory, a
// current directory left before) is named by its full path; else by the plain name.
std::string BatchForInterpreter(const std::string& found_absolute) {
  std::vector<std::string> directories{""};
  for (std::string& d : dos::PathDirectories(EnvironmentValue("PATH"))) {
    directories.push_back(std::move(d));
  }
  std::string interpreter_finds = dos::FindInDirectories(kScanBatch, directories);
  if (!interpreter_finds.empty() && SameEntry(interpreter_finds, found_absolute)) {
    return kScanCommand;
  }
  return found_absolute;
}

std::string SwapMessage(const char* lead) {
  return lead + std::string(swap::MediumName()) + msg::kStandBy;
}

// The scan run with SETTLEDL swapped out.
void RunSwapped(const std::string& file_path, const std::string& batch) {
  namespace screen = platform::screen;
  std::string absolute = AbsoluteScanPath(file_path);
  std::string batch_absolute = AbsoluteScanPath(batch);
  swap::SetUseEms(true);
  platform::rt::IoCheck(dos::ChangeDirectory(NodeDirectory()));
  swap::InstallExitHandler();
  if (!swap::InitSwap(swap::HeapTopPlus(kSwapAboveHeapTop), node::msg::kSwapFileName)) {
    screen::WriteAt(15, 20, 15, msg::kNoSwapSpace);
    return;
  }
  screen::WriteAt(13, 22, 15, SwapMessage(msg::kSwappingTo));
  // The child is a process of its own: no interrupt vector of ours reaches it, so there is
  // nothing to take out for it and put back after.
  swap::ExecSwapped(EnvironmentValue("COMSPEC"),
                    "/C " + BatchForInterpreter(batch_absolute) + " " + absolute);
  screen::WriteAt(13, 20, 15, SwapMessage(msg::kSwappingFrom));
  swap::DoneSwap();
}

}  // namespace

void NoteStartDirectory() { StartDirectory() = CurrentHostDirectory(); }

std::string AbsoluteScanPath(const std::string& file_path) {
  if (file_path.empty() || file_path[0] == '/') return file_path;  // a host path already
  std::string rest = file_path;
  if (HasDrive(file_path)) {
    if (file_path.size() > 2 && (file_path[2] == '\\' || file_path[2] == '/')) return file_path;
    int letter = std::toupper(static_cast<unsigned char>(file_path[0]));
    auto drive = static_cast<uint8_t>(letter - 'A');
    rest = file_path.substr(2);
    // Another drive is at its root, as the file layer keeps it.
    if (drive != dos::CurrentDrive()) return file_path.substr(0, 2) + "\\" + rest;
  }
  std::string current = CurrentDosDirectory();
  if (!current.empty()) {
    if (!rest.empty() && rest[0] == '\\') return current.substr(0, 2) + rest;
    if (current.back() != '\\') current += '\\';
    return current + rest;
  }
  // Outside every mapped drive the file layer reads the path as a host path; so does the
  // batch file.
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  if (!rest.empty() && rest[0] == '/') return rest;
  return CurrentHostDirectory() + "/" + rest;
}

ScanResult RunUploadScan(const std::string& file_path) {
  ScanResult result;
  // The verdict is what the sysop's scan leaves at SCANFILE.BAD. A link found there before
  // it runs is no one's verdict, and the batch file would write through it into whatever it
  // points to: it goes first (the link itself, as any SCANFILE.BAD is erased).
  if (dos::IsLink(node::Environment().node_path + kScanBad)) node::EraseScanBad();
  std::string batch = FindScanBatch();
  if (!batch.empty()) {
    door::DoorConsole& console = door::Console();
    console.Close();
    RunSwapped(file_path, batch);
    console.Open();
  }
  result.desc = FindDescFile();
  result.failed = dos::FileExists(node::Environment().node_path + kScanBad);
  return result;
}

}  // namespace quillon::settledl
