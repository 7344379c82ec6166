// The launcher: the heap arena goes out to EMS (through the page frame) or to the swap file,
// the arena is overwritten while the child runs, then comes back block by block. The child
// is started with posix_spawn, never through a shell.
#include "platform/swap.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/ems.h"
#include "platform/heap.h"
#include "platform/runtime.h"

extern char** environ;

namespace quillon::platform::swap {
namespace {

constexpr uint32_t kFileBlock = 32768;
constexpr size_t kMaxSwapFileName = 79;
constexpr size_t kMaxProgramPath = 63;
constexpr size_t kMaxCommandTail = 126;
constexpr uint16_t kSaveFailed = 1;
constexpr uint16_t kInvalidFormat = 11;  // DOS: the file is not a program
constexpr uint16_t kInvalidData = 13;    // DOS: a command line the host cannot pass
constexpr int kExitMemoryLost = 255;
constexpr int kExitEmsRestore = 253;
constexpr int kExitFileRestore = 254;

struct Launcher {
  bool use_ems = false;
  bool ems_in_use = false;
  bool disk_in_use = false;
  uint32_t bytes_to_swap = 0;
  uint16_t ems_handle = 0;
  uint16_t ems_frame = 0;
  dos::Handle swap_handle = dos::kNoHandle;
  std::string swap_file_name;
  rt::ExitProc previous_exit = nullptr;
  bool handler_installed = false;  // in the chain, wherever other handlers put theirs since
  // Tests.
  int64_t free_space_override = -1;
  bool refuse_shrink = false;
  bool refuse_grow_back = false;
  void (*swapped_out_hook)() = nullptr;
};

Launcher& TheLauncher() {
  static Launcher& l = *new Launcher;  // the exit chain may reach it after static destructors
  return l;
}

void ExitHandler() {
  rt::SetExitProcedure(TheLauncher().previous_exit);
  TheLauncher().handler_installed = false;
  DoneSwap();
}

// Free bytes where the swap file goes: the drive in the name, else the current drive; a
// host path's own file system.
int64_t SwapFreeSpace(const std::string& name) {
  Launcher& l = TheLauncher();
  if (l.free_space_override >= 0) return l.free_space_override;
  if (!name.empty() && name[0] == '/') {
    std::string dir = name.substr(0, name.rfind('/') + 1);
    struct statvfs v;
    if (::statvfs(dir.c_str(), &v) != 0) return -1;
    return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
  }
  uint8_t drive = 0;
  if (name.size() >= 2 && name[1] == ':') {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (letter < 'A' || letter > 'Z') return -1;
    drive = static_cast<uint8_t>(letter - 'A' + 1);
  }
  return dos::FreeSpace(drive);
}

bool CreateSwapFile(Launcher& l, const std::string& name) {
  // Owner only from the first byte, and a new file: the image holds whatever the program
  // had in memory, the caller's record among it, and must not go through a link left at the
  // name or into a file another program still has open.
  dos::Handle h = dos::kNoHandle;
  if (dos::CreateOwnerOnly(name, dos::kHidden | dos::kSystem, h) != dos::kOk) return false;
  l.swap_handle = h;
  l.swap_file_name = name;
  return true;
}

// Copies the image to EMS (save) or back (restore) through physical page 0, the caller's
// mapping context kept.
bool TransferEms(const Launcher& l, bool save) {
  if (ems::SaveContext(l.ems_handle) != ems::kOk) return false;
  uint8_t* page = ems::FrameAddress(l.ems_frame);
  bool ok = page != nullptr;
  uint32_t done = 0;
  for (uint16_t k = 0; ok && done < l.bytes_to_swap; ++k) {
    uint32_t n = std::min(ems::kPageSize, l.bytes_to_swap - done);
    if (ems::Map(l.ems_handle, k, 0) != ems::kOk) {
      ok = false;
      break;
    }
    if (save) {
      heap::CopyOut(done, page, n);
    } else {
      heap::CopyIn(done, page, n);
    }
    done += n;
  }
  if (ems::RestoreContext(l.ems_handle) != ems::kOk) ok = false;
  return ok;
}

// Writes the image to the swap file (save), or reads it back (restore). The save does not
// flush the file: only this process reads it back, through the same handle, and the host
// keeps what was written for it whether or not it reached the disk; after a crash the image
// is worth nothing, whatever the disk holds. A flush cost more than the rest of the swap.
bool TransferFile(const Launcher& l, bool save) {
  uint32_t position = 0;
  if (dos::Seek(l.swap_handle, 0, dos::kFromStart, position) != dos::kOk) return false;
  std::vector<uint8_t> block(kFileBlock);
  for (uint32_t done = 0; done < l.bytes_to_swap;) {
    auto n = static_cast<uint16_t>(std::min(kFileBlock, l.bytes_to_swap - done));
    uint16_t moved = 0;
    if (save) {
      heap::CopyOut(done, block.data(), n);
      if (dos::Write(l.swap_handle, block.data(), n, moved) != dos::kOk || moved != n) return false;
    } else {
      if (dos::Read(l.swap_handle, block.data(), n, moved) != dos::kOk || moved != n) return false;
      heap::CopyIn(done, block.data(), n);
    }
    done += n;
  }
  return true;
}

uint16_t DosErrorOfExec(int error) {
  switch (error) {
    case ENOENT: return dos::kFileNotFound;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG: return dos::kPathNotFound;
    case EACCES:
    case EPERM:
    case ETXTBSY:
    case EISDIR: return dos::kAccessDenied;
    case ENOEXEC:
    case ELIBBAD: return kInvalidFormat;
    case ENOMEM:
    case EAGAIN:
    case E2BIG: return dos::kInsufficientMemory;
    case EMFILE:
    case ENFILE: return dos::kTooManyOpenFiles;
    default: return dos::kGeneralFailure;
  }
}

// Starts the program and waits for it: 0 when it ran, else the DOS error of the start.
uint16_t RunChild(std::string_view program_path, std::string_view command_line) {
  if (program_path.empty() || program_path.find('\0') != std::string_view::npos) {
    return dos::kFileNotFound;
  }
  // DOS takes 63 characters; cutting a longer path would start some other program.
  if (program_path.size() > kMaxProgramPath) return dos::kPathNotFound;
  std::string program(program_path);
  dos::MappedPath m = dos::MapPath(program);
  if (m.error != dos::kOk) return m.error;
  std::string tail(command_line.substr(0, kMaxCommandTail));
  if (tail.find('\0') != std::string::npos) return kInvalidData;

  std::vector<char*> argv{program.data()};
  if (!tail.empty()) argv.push_back(tail.data());
  argv.push_back(nullptr);

  // posix_spawn shares the memory until the child has started (no page table copied, no
  // page made copy-on-write) and answers execve's error itself. The layer ignores SIGPIPE
  // for its lines; the child gets the default, nothing blocked.
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) return dos::kInsufficientMemory;
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &pipe_only);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, m.host.c_str(), nullptr, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  if (error == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
  }
  if (error == ENOENT) {
    // DOS tells a missing directory from a missing file.
    size_t slash = m.host.rfind('/');
    struct stat st;
    if (slash != std::string::npos && slash > 0 &&
        (::stat(m.host.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      return dos::kPathNotFound;
    }
  }
  return DosErrorOfExec(error);
}

}  // namespace

void SetUseEms(bool use) { TheLauncher().use_ems = use; }

void InstallExitHandler() {
  // Once: a second entry further up the chain would make the chain run in a circle.
  if (TheLauncher().handler_installed) return;
  TheLauncher().previous_exit = rt::ExitProcedure();
  rt::SetExitProcedure(ExitHandler);
  TheLauncher().handler_installed = true;
}

const uint8_t* HeapTopPlus(uint32_t bytes) {
  const uint8_t* top = heap::Top();
  size_t room = static_cast<size_t>(heap::ArenaStart() + heap::ArenaSize() - top);
  return top + std::min<size_t>(room, bytes);
}

bool InitSwap(const uint8_t* last_address_to_save, std::string_view swap_file_name) {
  Launcher& l = TheLauncher();
  if (SwapInUse()) return false;
  auto start = reinterpret_cast<uintptr_t>(heap::ArenaStart());
  auto end = start + heap::ArenaSize();
  auto last = std::min(reinterpret_cast<uintptr_t>(last_address_to_save), end);
  if (last <= start || last - start > UINT32_MAX) return false;
  l.bytes_to_swap = static_cast<uint32_t>(last - start);

  if (l.use_ems && ems::DeviceOpens(ems::kDeviceName)) {
    uint32_t pages = (l.bytes_to_swap + ems::kPageSize - 1) / ems::kPageSize;
    uint16_t handle = 0;
    if (pages <= UINT16_MAX && ems::Allocate(static_cast<uint16_t>(pages), handle) == ems::kOk) {
      uint16_t frame = 0;
      if (ems::PageFrame(frame) == ems::kOk && frame != 0) {
        l.ems_handle = handle;
        l.ems_frame = frame;
        l.ems_in_use = true;
        return true;
      }
      ems::Free(handle);
    }
  }

  // A longer name would be cut to another file's name.
  if (!swap_file_name.empty() && swap_file_name.size() <= kMaxSwapFileName) {
    std::string name(swap_file_name);
    if (SwapFreeSpace(name) > static_cast<int64_t>(l.bytes_to_swap) && CreateSwapFile(l, name)) {
      l.disk_in_use = true;
      return true;
    }
  }
  return false;
}

uint16_t ExecSwapped(std::string_view program_path, std::string_view command_line) {
  Launcher& l = TheLauncher();
  if (!SwapInUse()) return kSaveFailed;
  bool saved = l.ems_in_use ? TransferEms(l, true) : TransferFile(l, true);
  if (!saved) return kSaveFailed;

  uint16_t result = kSaveFailed;
  if (!l.refuse_shrink) {
    // The image is out: nothing in the arena may be read until it is back.
    heap::Fill(0, kSwappedOutFill, l.bytes_to_swap);
    result = RunChild(program_path, command_line);
    if (l.swapped_out_hook != nullptr) l.swapped_out_hook();
    if (l.refuse_grow_back) ::_exit(kExitMemoryLost);
  }

  if (l.ems_in_use) {
    if (!TransferEms(l, false)) ::_exit(kExitEmsRestore);
  } else if (!TransferFile(l, false)) {
    ::_exit(kExitFileRestore);
  }
  return result;
}

void DoneSwap() {
  Launcher& l = TheLauncher();
  if (l.ems_in_use) {
    ems::Free(l.ems_handle);
    l.ems_in_use = false;
  } else if (l.disk_in_use) {
    dos::Close(l.swap_handle);
    l.swap_handle = dos::kNoHandle;
    dos::SetAttributes(l.swap_file_name, 0);
    dos::Delete(l.swap_file_name);
    l.disk_in_use = false;
  }
}

std::string_view MediumName() { return TheLauncher().ems_in_use ? "EMS" : "DISK"; }

bool SwapInUse() { return TheLauncher().ems_in_use || TheLauncher().disk_in_use; }

void OverrideFreeSpace(int64_t bytes) { TheLauncher().free_space_override = bytes; }
void RefuseShrink(bool refuse) { TheLauncher().refuse_shrink = refuse; }
void RefuseGrowBack(bool refuse) { TheLauncher().refuse_grow_back = refuse; }
void SetSwappedOutHook(void (*hook)()) { TheLauncher().swapped_out_hook = hook; }

void ResetSwapForTests() {
  DoneSwap();
  if (rt::ExitProcedure() == ExitHandler) rt::SetExitProcedure(TheLauncher().previous_exit);
  TheLauncher() = Launcher{};
}

}  // namespace quillon::platform::swap
