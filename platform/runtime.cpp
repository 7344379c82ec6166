// Exit chain, Halt, the I/O error stop, command-line parameters, typed and text files.
#include "platform/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/screen.h"

namespace quillon::platform::rt {
namespace {

// Keeps the exit procedure, exit code, arguments and file mode in one process-wide state, and
// builds record and text files on DOS-style handles. Record files pass whole records straight to
// the handle; text files go through one string buffer that serves either reading or writing, as
// writing_ says. Written text reaches DOS once 4096 bytes have gathered or on Close, so an error
// may surface later than the write that caused it. Most file methods return 0 or an error code,
// while Eof and ReadLine return a bool and take a failed read for the end. Halt runs the exit
// chain and never returns.
struct RunTimeState {
  ExitProc exit_proc = nullptr;
  int exit_code = 0;
  bool halting = false;
  std::vector<std::string> args;
  uint8_t file_mode = 2;
};

RunTimeState& R() {
  static RunTimeState& r = *new RunTimeState;  // lives to the very end of the process
  return r;
}

// Returns 0 even when the file ends early; callers compare `done` with `count` to notice it. A
// count of 0 makes no DOS call.
uint16_t ReadFully(dos::Handle h, unsigned char* p, uint32_t count, uint32_t& done) {
  done = 0;
  while (done < count) {
    // DOS counts are 16 bits wide, so large transfers are split: 100000 bytes go as 65520 and then
    // 34480.
    uint16_t piece = static_cast<uint16_t>(std::min<uint32_t>(count - done, 65520));
    uint16_t got = 0;
    uint16_t err = dos::Read(h, p + done, piece, got);
    if (err != 0) return err;
    done += got;
    if (got < piece) break;
  }
  return 0;
}

uint16_t WriteFully(dos::Handle h, const unsigned char* p, uint32_t count, uint32_t& done) {
  done = 0;
  while (done < count) {
    uint16_t piece = static_cast<uint16_t>(std::min<uint32_t>(count - done, 65520));
    uint16_t put = 0;
    uint16_t err = dos::Write(h, p + done, piece, put);
    if (err != 0) return err;
    done += put;
    // A short write without an error code ends the loop, since trying again might never get
    // further. The caller sees it as done < count.
    if (put < piece) break;
  }
  return 0;
}

}  // namespace

ExitProc ExitProcedure() { return R().exit_proc; }
void SetExitProcedure(ExitProc proc) { R().exit_proc = proc; }
int ExitCode() { return R().exit_code; }

void Halt(int code) {
  RunTimeState& r = R();
  r.exit_code = code;
  r.halting = true;
  // A handler that halts again continues the chain from here; the outer loop never resumes.
  while (r.exit_proc != nullptr) {
    ExitProc p = r.exit_proc;
    // Cleared before the call, so the loop ends unless the handler installs another procedure, and
    // a handler that calls Halt does not run again.
    r.exit_proc = nullptr;
    p();
  }
  screen::Shutdown();
  // Flushed after the screen shutdown, so that stdio output written during it is included.
  std::fflush(nullptr);
  // Only the low byte becomes the process status: 259 ends as 3.
  std::exit(r.exit_code & 0xFF);
}

void IoErrorStop(uint16_t dos_error) {
  screen::WriteMessage("\r\nRuntime error " + std::to_string(dos_error) + ": I/O error.\r\n");
  Halt(dos_error);
}

void SetArguments(int argc, char** argv) {
  R().args.assign(argv, argv + argc);
}

// The program name at index 0 is not counted. The empty check keeps the result from being -1
// before SetArguments has run.
int ParamCount() { return R().args.empty() ? 0 : static_cast<int>(R().args.size()) - 1; }

std::string ParamStr(int index) {
  if (index < 0 || index >= static_cast<int>(R().args.size())) return "";
  return R().args[index];
}

uint8_t FileMode() { return R().file_mode; }
// Takes effect at the next RecordFile::Reset; files already open keep their access, and text files
// use fixed modes of their own.
void SetFileMode(uint8_t mode) { R().file_mode = mode; }

// --- RecordFile ---------------------------------------------------------------------

RecordFile::~RecordFile() {
  if (IsOpen()) dos::Close(handle_);
}

uint16_t RecordFile::Reset() {
  if (IsOpen()) Close();
  return dos::Open(path_, FileMode(), handle_);
}

uint16_t RecordFile::Rewrite() {
  if (IsOpen()) Close();
  return dos::Create(path_, 0, handle_);
}

uint16_t RecordFile::RewriteFresh() {
  if (IsOpen()) Close();
  return dos::CreateFresh(path_, 0, handle_);
}

uint16_t RecordFile::Close() {
  if (!IsOpen()) return kFileNotOpen;
  uint16_t err = dos::Close(handle_);
  handle_ = dos::kNoHandle;
  return err;
}

uint16_t RecordFile::Seek(uint32_t record) {
  if (!IsOpen()) return kFileNotOpen;
  uint64_t offset = uint64_t{record} * record_size_;
  // dos::Seek takes a signed 32-bit offset. The product is formed in 64 bits so that it cannot
  // wrap before this test: with 128-byte records, record 16777215 is the last one reachable.
  if (offset > 0x7FFFFFFF) return kDiskReadError;
  uint32_t pos = 0;
  return dos::Seek(handle_, static_cast<int32_t>(offset), dos::kFromStart, pos);
}

uint16_t RecordFile::Read(void* record) {
  if (!IsOpen()) return kFileNotOpen;
  uint32_t done = 0;
  uint16_t err = ReadFully(handle_, static_cast<unsigned char*>(record), record_size_, done);
  if (err != 0) return err;
  // A partial record counts as an error, although the bytes that did arrive are already in the
  // caller's memory.
  return done == record_size_ ? 0 : kDiskReadError;
}

uint16_t RecordFile::Write(const void* record) {
  if (!IsOpen()) return kFileNotOpen;
  uint32_t done = 0;
  uint16_t err = WriteFully(handle_, static_cast<const unsigned char*>(record), record_size_, done);
  if (err != 0) return err;
  return done == record_size_ ? 0 : kDiskWriteError;
}

uint16_t RecordFile::Size(uint32_t& records) {
  records = 0;
  if (!IsOpen()) return kFileNotOpen;
  uint32_t length = 0;
  uint16_t err = dos::FileLength(handle_, length);
  // An incomplete record at the end is not counted: 1000 bytes of 128-byte records give 7.
  if (err == 0) records = length / record_size_;
  return err;
}

// --- TextFile -------------------------------------------------------------------------

TextFile::~TextFile() {
  // Close, not dos::Close, so that buffered text is still written. Its result is lost here;
  // callers who need it must close explicitly.
  if (IsOpen()) Close();
}

uint16_t TextFile::Reset() { return ResetWith(true); }

uint16_t TextFile::ResetNoLink() { return ResetWith(false); }

uint16_t TextFile::ResetWith(bool follow_link) {
  // Closing comes before the state is reset, because FlushOut needs the old writing_ and buffer_
  // to write out pending text. The Rewrite and Append methods keep the same order.
  if (IsOpen()) Close();
  writing_ = false;
  buffer_.clear();
  pos_ = 0;
  at_end_ = false;
  const uint8_t access = dos::kRead | dos::kDenyNone;
  return follow_link ? dos::Open(path_, access, handle_) : dos::OpenNoLink(path_, access, handle_);
}

uint16_t TextFile::Rewrite() {
  if (IsOpen()) Close();
  writing_ = true;
  buffer_.clear();
  return dos::Create(path_, 0, handle_);
}

uint16_t TextFile::RewriteFresh() {
  if (IsOpen()) Close();
  writing_ = true;
  buffer_.clear();
  return dos::CreateFresh(path_, 0, handle_);
}

uint16_t TextFile::RewriteOwnerOnly() {
  if (IsOpen()) Close();
  writing_ = true;
  buffer_.clear();
  return dos::CreateOwnerOnly(path_, 0, handle_);
}

uint16_t TextFile::Append() { return AppendWith(true); }

uint16_t TextFile::AppendNoLink() { return AppendWith(false); }

// Opens for reading as well as writing, since the last byte has to be inspected, and creates the
// file when it does not exist. On success the position is where the next line belongs.
uint16_t TextFile::AppendWith(bool follow_link) {
  if (IsOpen()) Close();
  writing_ = true;
  buffer_.clear();
  const uint8_t access = dos::kReadWrite | dos::kDenyNone;
  uint16_t err = follow_link ? dos::Open(path_, access, handle_)
                             : dos::OpenNoLink(path_, access, handle_);
  if (err == dos::kFileNotFound) {
    return follow_link ? dos::Create(path_, 0, handle_) : dos::CreateFresh(path_, 0, handle_);
  }
  if (err != 0) return err;
  uint32_t length = 0, pos = 0;
  err = dos::FileLength(handle_, length);
  // An empty file has no last byte, and length - 1 would wrap.
  if (err == 0 && length > 0) {
    // Text written by DOS editors may end in Ctrl-Z; new lines go before it.
    unsigned char last = 0;
    uint16_t got = 0;
    err = dos::Seek(handle_, static_cast<int32_t>(length - 1), dos::kFromStart, pos);
    if (err == 0) err = dos::Read(handle_, &last, 1, got);
    // In a 10-byte file ending in Ctrl-Z the position becomes 9, so the next write overwrites the
    // mark.
    if (err == 0 && got == 1 && last == 0x1A) length -= 1;
  }
  if (err == 0) err = dos::Seek(handle_, static_cast<int32_t>(length), dos::kFromStart, pos);
  // A file that could not be positioned is closed again, so IsOpen does not report it as ready for
  // writing.
  if (err != 0) {
    dos::Close(handle_);
    handle_ = dos::kNoHandle;
  }
  return err;
}

uint16_t TextFile::FlushOut() {
  if (!writing_ || buffer_.empty()) return 0;
  uint32_t done = 0;
  uint16_t err = WriteFully(handle_, reinterpret_cast<const unsigned char*>(buffer_.data()),
                            static_cast<uint32_t>(buffer_.size()), done);
  bool complete = done == buffer_.size();
  // Emptied even after a failure: the text is not tried again by a later Write or by Close.
  buffer_.clear();
  if (err != 0) return err;
  return complete ? 0 : kDiskWriteError;
}

uint16_t TextFile::Close() {
  if (!IsOpen()) return kFileNotOpen;
  uint16_t err = FlushOut();
  uint16_t c = dos::Close(handle_);
  handle_ = dos::kNoHandle;
  // The handle is released even if the flush failed, and the flush error takes precedence over the
  // one from closing.
  return err != 0 ? err : c;
}

// Drops the consumed bytes and appends at most one chunk. Positions change, so callers must look
// at pos_ and buffer_ afresh afterwards.
uint16_t TextFile::Fill() {
  buffer_.erase(0, pos_);
  pos_ = 0;
  if (at_end_) return 0;
  char chunk[4096];
  uint16_t got = 0;
  uint16_t err = dos::Read(handle_, chunk, sizeof chunk, got);
  if (err != 0) {
    // After an error no further read is attempted, and what is still buffered remains readable.
    at_end_ = true;
    return err;
  }
  if (got == 0) at_end_ = true;
  buffer_.append(chunk, got);
  return 0;
}

bool TextFile::Eof() {
  if (!IsOpen() || writing_) return true;
  if (pos_ >= buffer_.size()) Fill();
  // Ctrl-Z ends the text even if more bytes follow. It is not consumed, so later calls give the
  // same answer.
  return pos_ >= buffer_.size() || buffer_[pos_] == '\x1A';
}

// Accepts CR, LF or CR LF as the line end and leaves it out of the result. Returns false only if
// nothing was left at the start; a last line without a line end still returns true.
bool TextFile::ReadLine(std::string& line) {
  line.clear();
  if (Eof()) return false;
  for (;;) {
    if (pos_ >= buffer_.size()) {
      Fill();
      if (pos_ >= buffer_.size()) return true;
    }
    char c = buffer_[pos_];
    if (c == '\x1A') return true;
    ++pos_;
    if (c == '\n') return true;
    if (c == '\r') {
      // A CR may be the last byte of a chunk. Without this read, the LF opening the next chunk
      // would count as an extra empty line.
      if (pos_ >= buffer_.size()) Fill();
      if (pos_ < buffer_.size() && buffer_[pos_] == '\n') ++pos_;
      return true;
    }
    line += c;
  }
}

uint16_t TextFile::Write(const std::string& text) {
  if (!IsOpen() || !writing_) return kFileNotOpen;
  buffer_ += text;
  // A flush writes the whole buffer, not just 4096 bytes, and its error may concern text from
  // earlier calls.
  return buffer_.size() >= 4096 ? FlushOut() : 0;
}

uint16_t TextFile::WriteLine(const std::string& text) { return Write(text + "\r\n"); }

}  // namespace quillon::platform::rt
