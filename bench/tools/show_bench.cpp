// Benchmark of the display-file preview behind `quillon show`: a 64 KB file through the
// console in local operation, with the local screen off, as `quillon show` draws it from a
// script.
//
//   show_bench binary   every byte value in turn (bells, escapes, control bytes included)
//   show_bench ansi     a display file as sysops draw them
// Prints the wall and CPU time of the preview. Run it with real delays (no QUILLON_DELAY):
// a wait on a bell would show in the wall time.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "door/display_preview.h"
#include "platform/keyboard.h"
#include "platform/testing.h"

namespace {

constexpr size_t kFileSize = 65536;

std::string BinaryFile() {
  std::string out;
  // 0x1A ends a display file; leave it out so the whole file is drawn.
  for (size_t i = 0; out.size() < kFileSize; ++i) {
    if (static_cast<uint8_t>(i * 7) != 0x1A) out += static_cast<char>(i * 7);
  }
  return out;
}

std::string AnsiFile() {
  std::string out = "\x1b[2J\x1b[1;1H";
  for (int n = 0; out.size() < kFileSize; ++n) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "\x1b[1;33m%4d \x1b[0;36mFILENAME.ZIP \x1b[1;37m%7d \x1b[0;32m"
                  "A file description of moderate length\x1b[0m\r\n",
                  n, n * 37 % 1000000);
    out += line;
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

}  // namespace

int main(int argc, char** argv) {
  const bool ansi = argc > 1 && std::strcmp(argv[1], "ansi") == 0;
  if (argc > 1 && !ansi && std::strcmp(argv[1], "binary") != 0) {
    std::fprintf(stderr, "usage: show_bench [binary|ansi]\n");
    return 2;
  }
  ::setenv("QUILLON_SCREEN", "none", 1);
  quillon::platform::testing::TempDir dir;
  const std::string path = dir / "QUILLON.BBS";
  quillon::platform::testing::WriteFile(path, ansi ? AnsiFile() : BinaryFile());
  quillon::platform::keyboard::Feed("k");  // the key that ends the preview
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  if (!quillon::door::PreviewDisplayFile(path)) return 1;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s file of %zu bytes: wall %.4f s, CPU %.4f s\n", ansi ? "ANSI" : "binary",
              kFileSize, wall, CpuSeconds() - cpu);
  return 0;
}
