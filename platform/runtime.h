// The program run time: exit chain, Halt, the I/O error stop, command-line parameters and
// typed files of fixed records and CR LF text files.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dos.h"

namespace quillon::platform::rt {

// --- Exit chain ---------------------------------------------------------------
//
// A module that needs clean-up saves ExitProcedure(), installs its own handler with
// SetExitProcedure, and the handler reinstates the saved one first thing when it runs.
// Halt calls the installed handler until none is left, so every module's handler runs once,
// the newest first.
using ExitProc = void (*)();
ExitProc ExitProcedure();
void SetExitProcedure(ExitProc proc);

// Ends the program: runs the exit chain, writes the final screen (QUILLON_SCREEN_FILE),
// restores the terminal and exits with `code`.
[[noreturn]] void Halt(int code);
// The code Halt was called with (for exit handlers that want it).
int ExitCode();

// The I/O error stop: "Runtime error N" on the local screen, then Halt(N).
[[noreturn]] void IoErrorStop(uint16_t dos_error);
// Stops with the I/O error report when `dos_error` is not 0.
inline void IoCheck(uint16_t dos_error) {
  if (dos_error != 0) IoErrorStop(dos_error);
}

// Run-time error numbers for typed and text files.
enum RunError : uint16_t {
  kDiskReadError = 100,   // read past the end of a file
  kDiskWriteError = 101,  // disk full
  kFileNotOpen = 103,
};

// --- Command line -----------------------------------------------------------------

void SetArguments(int argc, char** argv);
int ParamCount();
std::string ParamStr(int index);  // 0: program name; "" outside 0..ParamCount()

// --- File mode ---------------------------------------------------------------------
//
// Access byte used by Reset of typed files: 64 = read-only deny none, 66 = read/write deny
// none, 2 = read/write compatibility (the run time's default).
uint8_t FileMode();
void SetFileMode(uint8_t mode);

// --- Typed files of fixed records -----------------------------------------------------
//
// Every operation answers a DOS or run-time error number (0 = success) for the caller to
// check, or to hand to IoCheck where a failure ends the program.
class RecordFile {
 public:
  explicit RecordFile(uint32_t record_size) : record_size_(record_size) {}
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  void Assign(std::string path) { path_ = std::move(path); }
  const std::string& path() const { return path_; }
  uint16_t Reset();    // opens an existing file with FileMode()
  uint16_t Rewrite();  // creates or empties the file, read/write
  // Rewrite as a new file in place of whatever stood at the name (dos::CreateFresh).
  uint16_t RewriteFresh();
  uint16_t Close();
  uint16_t Seek(uint32_t record);
  uint16_t Read(void* record);  // one record; a short record fails with 100
  uint16_t Write(const void* record);
  uint16_t Size(uint32_t& records);
  bool IsOpen() const { return handle_ != dos::kNoHandle; }
  dos::Handle handle() const { return handle_; }
  uint32_t record_size() const { return record_size_; }

 private:
  uint32_t record_size_;
  std::string path_;
  dos::Handle handle_ = dos::kNoHandle;
};

// --- CR LF text files ------------------------------------------------------------------

class TextFile {
 public:
  TextFile() = default;
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  void Assign(std::string path) { path_ = std::move(path); }
  uint16_t Reset();    // read
  // Reset, refusing a symbolic link at the name (dos::OpenNoLink): for a file another
  // program leaves that must not make this one read what the link points to.
  uint16_t ResetNoLink();
  uint16_t Rewrite();  // create or empty, write
  // Rewrite as a new file in place of whatever stood at the name (dos::CreateFresh).
  uint16_t RewriteFresh();
  // RewriteFresh for a file of secrets: readable and writable by its owner only
  // (dos::CreateOwnerOnly).
  uint16_t RewriteOwnerOnly();
  uint16_t Append();   // open for writing at the end (created when absent)
  // Append to a file this program made: a symbolic link at the name is refused, never
  // followed (dos::OpenNoLink), and an absent file is made by dos::CreateFresh.
  uint16_t AppendNoLink();
  uint16_t Close();    // writes what is buffered
  // One line without its end (CR LF, LF or CR); false at the end of the file. A Ctrl-Z
  // ends the text as DOS editors wrote it.
  bool ReadLine(std::string& line);
  bool Eof();
  uint16_t Write(const std::string& text);
  uint16_t WriteLine(const std::string& text);  // text then CR LF
  bool IsOpen() const { return handle_ != dos::kNoHandle; }

 private:
  uint16_t Fill();
  uint16_t FlushOut();
  uint16_t ResetWith(bool follow_link);
  uint16_t AppendWith(bool follow_link);
  std::string path_;
  dos::Handle handle_ = dos::kNoHandle;
  bool writing_ = false;
  std::string buffer_;
  size_t pos_ = 0;
  bool at_end_ = false;
};

}  // namespace quillon::platform::rt
