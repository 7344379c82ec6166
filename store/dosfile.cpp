// The store's DOS file layer: create, open, close, delete, exists, seek, read, write, fill,
// truncate, flush and held-back writes on a DosFile, each DOS error turned into the
// store's error number.
#include <algorithm>
#include <cstring>

#include "platform/heap.h"
#include "store/engine.h"

namespace quillon::store {
namespace heap = platform::heap;
namespace {

// After every DOS call: a drive that was not ready wins over everything else, then a
// temporary error caught by the shared-mode handler, then the DOS result itself.
bool CriticalMet(uint16_t dos_error) {
  Engine& e = TheEngine();
  if (e.drive_not_ready || dos_error == dos::kRunTimeCriticalBase + 2) {
    e.drive_not_ready = false;
    e.temporary_error = false;
    Fail(kErrDriveNotReady);
    return true;
  }
  if (e.temporary_error) {
    e.temporary_error = false;
    Fail(kErrDos);
    return true;
  }
  return false;
}

// Handle-using calls: invalid handle is 9904, everything else 10140.
bool HandleResult(const DosFile& file, uint16_t dos_error) {
  if (dos_error == dos::kOk && !TheEngine().drive_not_ready && !TheEngine().temporary_error) {
    return true;
  }
  NoteFileFailure(file.path, dos_error);
  if (CriticalMet(dos_error)) return false;
  Fail(dos_error == dos::kInvalidHandle ? kErrBadHandle : kErrDos);
  return false;
}

bool SeekTo(DosFile& file, uint64_t position) {
  if (position > 0x7FFFFFFFu) {  // beyond what a DOS file position can name
    Fail(kErrDos);
    return false;
  }
  uint32_t at = 0;
  return HandleResult(file,
                      dos::Seek(file.handle, static_cast<int32_t>(position), dos::kFromStart, at));
}

bool CreateResult(DosFile& file, const std::string& path, uint16_t err, dos::Handle h) {
  if (err != dos::kOk) NoteFileFailure(path, err);
  if (CriticalMet(err)) return false;
  if (err == dos::kOk) {
    file.handle = h;
    file.path = path;
    return true;
  }
  Fail(err == dos::kPathNotFound ? kErrCreatePath
       : err == dos::kTooManyOpenFiles ? kErrTooManyFiles
                                       : kErrDos);
  return false;
}

// After a held-back write was lost nothing more is written to the file.
bool Writable(const DosFile& file) {
  if (!file.behind_lost) return true;
  Fail(kErrShortWrite);
  return false;
}

// Bytes beyond what a DOS file position can name are refused.
bool WithinReach(uint64_t position, uint32_t count) {
  if (position + count <= 0x7FFFFFFFu + uint64_t(1)) return true;
  Fail(kErrDos);
  return false;
}

bool WriteAll(DosFile& file, uint64_t position, const void* buffer, uint32_t count) {
  file.unflushed = true;
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {  // a zero-byte write would truncate; use FileTruncate
    const uint16_t piece = static_cast<uint16_t>(std::min(count - done, kMaxTransfer));
    uint16_t put = 0;
    if (!HandleResult(file, dos::WriteAt(file.handle, static_cast<uint32_t>(position + done),
                                   in + done, piece, put))) {
      return false;
    }
    done += put;
    if (put < piece) {
      NoteFileFailure(file.path, 0);  // the host's reason for the short write
      Fail(kErrShortWrite);
      return false;
    }
  }
  return true;
}

// Where the file ends after bytes went to [position, position + count); unknown after a
// failure, which may have written part of them.
void Wrote(DosFile& file, bool ok, uint64_t position, uint64_t count) {
  if (!ok) {
    file.known_length = -1;
  } else if (file.known_length >= 0) {
    file.known_length = std::max<int64_t>(file.known_length, int64_t(position + count));
  }
}

bool WriteNow(DosFile& file, uint64_t position, const void* buffer, uint32_t count) {
  if (!Writable(file) || !WithinReach(position, count)) return false;
  const bool ok = WriteAll(file, position, buffer, count);
  Wrote(file, ok, position, count);
  return ok;
}

// Every call that uses an open file writes out what was held back first: the appended
// run, then what is owed elsewhere (held records, which may be newer than bytes of that
// run, or the journal records that must precede any change of the file).
bool Drained(DosFile& file) {
  if (file.behind_count != 0 && !FileDrain(file)) return false;
  return !file.owed || file.settle(file.settle_owner);
}

}  // namespace

bool FileCreate(DosFile& file, const std::string& path) {
  // A path too long for the file record is refused, never cut short to name another file.
  uint16_t err = dos::kPathNotFound;
  dos::Handle h = dos::kNoHandle;
  if (path.size() <= kMaxFilePath) err = dos::Create(path, 0, h);
  return CreateResult(file, path, err, h);
}

bool FileCreateNew(DosFile& file, const std::string& path, bool& existed) {
  uint16_t err = dos::kPathNotFound;
  dos::Handle h = dos::kNoHandle;
  if (path.size() <= kMaxFilePath) err = dos::CreateNew(path, 0, h);
  existed = err == dos::kFileExists;
  return CreateResult(file, path, err, h);
}

bool FileOpen(DosFile& file, const std::string& path, bool shared) {
  uint16_t err = dos::kPathNotFound;
  dos::Handle h = dos::kNoHandle;
  const uint8_t access = shared ? (dos::kReadWrite | dos::kDenyNone) : dos::kReadWrite;
  if (path.size() <= kMaxFilePath) err = dos::Open(path, access, h);
  if (err != dos::kOk) NoteFileFailure(path, err);
  if (CriticalMet(err)) return false;
  if (err == dos::kOk) {
    file.handle = h;
    file.path = path;
    return true;
  }
  switch (err) {
    case dos::kFileNotFound:
    case dos::kPathNotFound: Fail(kErrNotFound); break;
    case dos::kTooManyOpenFiles: Fail(kErrTooManyFiles); break;
    case dos::kInvalidAccess: Fail(kErrInvalidAccess); break;
    default: Fail(kErrDos); break;
  }
  return false;
}

bool FileClose(DosFile& file) {
  const bool drained = Drained(file);
  const Status first = StoreStatus;
  const uint16_t err = dos::Close(file.handle);
  file.handle = dos::kNoHandle;
  const bool closed = HandleResult(file, err);
  if (!drained) StoreStatus = first;
  return drained && closed;
}

bool FileDelete(const std::string& path) {
  uint16_t err = dos::kPathNotFound;
  if (path.size() <= kMaxFilePath) err = dos::Delete(path);
  if (CriticalMet(err)) return false;
  if (err == dos::kOk) return true;
  Fail(err == dos::kFileNotFound || err == dos::kPathNotFound ? kErrNotFound : kErrDos);
  return false;
}

bool FileExists(const std::string& path) {
  if (path.size() > kMaxFilePath) return false;
  uint8_t attributes = 0;
  const uint16_t err = dos::GetAttributes(path, attributes);
  if (CriticalMet(err)) return false;
  return err == dos::kOk && (attributes & dos::kDirectory) == 0;
}

// Reads and writes at a position are one positional transfer per piece: the same result
// as a seek and a transfer, in one system call, and the handle's position is left alone.
bool FileReadSome(DosFile& file, uint64_t position, void* buffer, uint32_t count,
                  uint32_t& done) {
  done = 0;
  if (!Drained(file) || !WithinReach(position, count)) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  while (done < count) {
    const uint16_t piece = static_cast<uint16_t>(std::min(count - done, kMaxTransfer));
    uint16_t got = 0;
    if (!HandleResult(file, dos::ReadAt(file.handle, static_cast<uint32_t>(position + done),
                                  out + done, piece, got))) {
      return false;
    }
    done += got;
    if (got < piece) break;
  }
  return true;
}

bool FileReadAt(DosFile& file, uint64_t position, void* buffer, uint32_t count) {
  uint32_t done = 0;
  if (!FileReadSome(file, position, buffer, count, done)) return false;
  if (done < count) {
    NoteDamage(file.path, 0, 0, 0,
               "the file ends " + std::to_string(count - done) + " bytes short of byte " +
                   std::to_string(position + count));
    Fail(kErrShortRead);
    return false;
  }
  return true;
}

bool FileWrite(DosFile& file, const void* buffer, uint32_t count) {
  if (!Drained(file) || !Writable(file)) return false;
  file.unflushed = true;
  file.known_length = -1;  // written at the handle's position, which the layer leaves alone
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    const uint16_t piece = static_cast<uint16_t>(std::min(count - done, kMaxTransfer));
    uint16_t put = 0;
    if (!HandleResult(file, dos::Write(file.handle, in + done, piece, put))) return false;
    done += put;
    if (put < piece) {
      NoteFileFailure(file.path, 0);
      Fail(kErrShortWrite);
      return false;
    }
  }
  return true;
}

bool FileWriteAt(DosFile& file, uint64_t position, const void* buffer, uint32_t count) {
  return Drained(file) && WriteNow(file, position, buffer, count);
}

bool FileWriteBehind(DosFile& file, uint64_t position, const void* buffer, uint32_t count) {
  if (!WithinReach(position, count)) return false;
  const bool continues = file.behind_count == 0 || position == file.behind_at + file.behind_count;
  if (!continues || file.behind_count + uint64_t(count) > file.behind_capacity) {
    if (!Drained(file)) return false;
  }
  if (count > file.behind_capacity) return WriteNow(file, position, buffer, count);
  if (file.behind_count == 0) file.behind_at = position;
  std::memcpy(file.behind + file.behind_count, buffer, count);
  file.behind_count += count;
  return true;
}

bool FileDrain(DosFile& file) {
  const uint32_t count = file.behind_count;
  file.behind_count = 0;
  if (count == 0 || WriteNow(file, file.behind_at, file.behind, count)) return true;
  if (file.loss_sticky) file.behind_lost = true;
  return false;
}

bool FileTakeBuffer(DosFile& file) {
  if (file.behind != nullptr) return true;
  if (heap::MaxAvail() < 8 * size_t(kMaxTransfer)) return false;
  file.behind = static_cast<uint8_t*>(heap::Allocate(kMaxTransfer));
  file.behind_capacity = file.behind != nullptr ? kMaxTransfer : 0;
  return file.behind != nullptr;
}

void FileFreeBuffer(DosFile& file) {
  if (file.behind == nullptr) return;
  heap::Free(file.behind);
  file.behind = nullptr;
  file.behind_capacity = 0;
}

bool FileFill(DosFile& file, uint64_t position, uint32_t count) {
  // One write call for an index row of most stores.
  static const uint8_t zeros[32768] = {};
  if (!Drained(file) || !SeekTo(file, position)) return false;
  const int64_t before = file.known_length;
  for (uint32_t left = count; left > 0;) {
    const uint32_t piece = std::min<uint32_t>(left, sizeof zeros);
    if (!FileWrite(file, zeros, piece)) return false;
    left -= piece;
  }
  file.known_length = before;
  Wrote(file, true, position, count);
  return true;
}

// A write of no bytes at a position cuts the file there: one call, the handle's position
// left alone.
bool FileTruncate(DosFile& file, uint64_t position) {
  if (!Drained(file) || !Writable(file)) return false;
  if (position > 0x7FFFFFFFu) {
    Fail(kErrDos);
    return false;
  }
  file.unflushed = true;
  uint16_t put = 0;
  const bool ok =
      HandleResult(file,
                   dos::WriteAt(file.handle, static_cast<uint32_t>(position), nullptr, 0, put));
  file.known_length = ok ? int64_t(position) : -1;
  return ok;
}

bool FileFlush(DosFile& file) {
  if (!Drained(file) || !Writable(file)) return false;
  if (TheEngine().before_flush != nullptr) TheEngine().before_flush();
  if (!HandleResult(file, dos::Commit(file.handle))) return false;
  file.unflushed = false;
  return true;
}

bool FileSettle(DosFile& file) { return Drained(file); }

bool FileFlushIfWritten(DosFile& file) {
  return (!file.unflushed && file.behind_count == 0) || FileFlush(file);
}

bool FileLength(DosFile& file, uint32_t& length) {
  if (!Drained(file)) return false;
  if (file.known_length >= 0 && TheEngine().network_type == 0) {
    length = uint32_t(file.known_length);
    return true;
  }
  if (!HandleResult(file, dos::FileLength(file.handle, length))) return false;
  file.known_length = length;
  return true;
}

}  // namespace quillon::store
