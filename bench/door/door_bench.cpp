// Benchmark of door output and waiting: DisplayFile of a 64 KB ANSI file through the
// console, the driver and the UART model to a socket, and a console waiting for input.
//
//   door_bench display   prints bytes sent, wall and CPU time per byte
//   door_bench wait      prints the CPU share of a 5-second wait for a line of input
//   door_bench preview   `quillon show`'s preview of a 64 KB file of every byte value
//                        (bells, escapes and control bytes) with the local screen off
// The measured part runs between two getppid() calls (markers for strace) and with callgrind
// instrumentation on (run under --instr-atstart=no); see run.sh.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "door/display_preview.h"
#include "door/door_console.h"
#include "platform/keyboard.h"
#include "platform/pc/machine.h"
#include "platform/testing.h"

namespace {

using namespace quillon;

constexpr size_t kFileSize = 65536;

// A display file as sysops draw them: colour changes, cursor moves, text lines.
std::string MakeAnsiFile() {
  std::string out = "\x1b[2J\x1b[1;1H";
  int n = 0;
  while (out.size() < kFileSize) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "\x1b[1;33m%4d \x1b[0;36mFILENAME.ZIP \x1b[1;37m%7d \x1b[0;32m"
                  "A file description of moderate length for the listing\x1b[0m\r\n",
                  n, n * 37 % 1000000);
    out += line;
    if (++n % 20 == 0) out += "\x1b[s\x1b[25;1H\x1b[7m More \x1b[0m\x1b[u\x1b[K";
  }
  out.resize(kFileSize);
  return out;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Every byte value in turn but Ctrl-Z, which ends a display file for the preview.
std::string MakeBinaryFile() {
  std::string out;
  for (size_t i = 0; out.size() < kFileSize; ++i) {
    if (static_cast<uint8_t>(i * 7) != 0x1A) out += static_cast<char>(i * 7);
  }
  return out;
}

// The preview runs with real delays: a wait on a bell would show in the wall time.
int Preview() {
  platform::testing::TempDir dir;
  const std::string path = dir / "QUILLON.BBS";
  platform::testing::WriteFile(path, MakeBinaryFile());
  platform::keyboard::Feed("k");  // the key that ends the preview
  const double cpu0 = CpuSeconds(), wall0 = WallSeconds();
  if (!door::PreviewDisplayFile(path)) return 1;
  const double cpu = CpuSeconds() - cpu0, wall = WallSeconds() - wall0;
  std::printf("preview: %zu bytes, wall %.3f ms, cpu %.3f ms\n", kFileSize, wall * 1e3,
              cpu * 1e3);
  return 0;
}

// The caller: reads and counts (display), or types a line after 5 s (wait).
pid_t StartCaller(int fd, int node_end, bool type_after_wait) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  close(node_end);
  size_t total = 0;
  if (type_after_wait) {
    sleep(5);
    if (write(fd, "x\r", 2) != 2) _exit(1);
  }
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) total += static_cast<size_t>(n);
  std::fprintf(stderr, "caller received %zu bytes\n", total);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "display";
  if (mode != "display" && mode != "wait" && mode != "preview") {
    std::fprintf(stderr, "usage: door_bench [display|wait|preview]\n");
    return 2;
  }
  setenv("QUILLON_SCREEN", "none", 1);
  if (mode == "preview") return Preview();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  pid_t caller = StartCaller(pair[1], pair[0], mode == "wait");
  close(pair[1]);

  std::string error;
  auto line = platform::pc::OpenHostLine("fd:" + std::to_string(pair[0]), false, error);
  if (!line) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  platform::pc::InstallUart(0x3F8, 4, platform::pc::UartChip::k16550A, std::move(line));
  door::ConsoleSetup setup;
  setup.baud = 57600;
  setup.hardware_flow = true;
  setup.fifo_level = 14;
  door::Console().Apply(setup);
  door::Console().Open();
  if (door::Console().port() == nullptr) return 1;

  platform::testing::TempDir dir;
  std::string path = dir / "QUILLON.SCR";
  platform::testing::WriteFile(path, MakeAnsiFile());

  double cpu0 = CpuSeconds(), wall0 = WallSeconds();
  getppid();  // marker: measured part begins
  CALLGRIND_START_INSTRUMENTATION;
  std::string typed;
  if (mode == "display") {
    door::Console().DisplayFile(path);
    platform::pc::FlushLines(5000);
  } else {
    typed = door::Console().ReadLine();
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  getppid();  // marker: measured part ends
  double cpu = CpuSeconds() - cpu0, wall = WallSeconds() - wall0;

  door::Console().Close();
  platform::pc::ResetMachineForTests();
  int status = 0;
  if (mode == "display") {
    std::printf("display: %zu bytes, wall %.3f ms, cpu %.3f ms, %.1f ns cpu per byte\n",
                kFileSize, wall * 1e3, cpu * 1e3, cpu * 1e9 / double(kFileSize));
  } else {
    std::printf("wait: line \"%s\" after %.3f s wall, %.4f s cpu: %.3f%% of the wall time\n",
                typed.c_str(), wall, cpu, 100.0 * cpu / wall);
  }
  std::fflush(stdout);
  waitpid(caller, &status, 0);
  return 0;
}
