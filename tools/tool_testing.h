// Test support for the tool's own tests: the built `quillon` run with arguments, its output
// and exit code.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quillon::tools::testing {

struct ToolRun {
  int code = -1;
  std::string out;
};

// The tool: under QUILLON_TEST_BINARY_DIR, else beside this test's directory.
inline std::string ToolPath() {
  if (const char* dir = std::getenv("QUILLON_TEST_BINARY_DIR")) {
    return std::string(dir) + "/tools/quillon";
  }
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : (self.parent_path().parent_path() / "quillon").string();
}

// Runs `quillon ARGS` (a shell word list); standard error joins the output when asked.
// `environment` ("NAME=VALUE ...") is set for the tool alone.
inline ToolRun RunTool(const std::string& args, bool with_errors,
                       const std::string& environment = "") {
  ToolRun run;
  std::string line = (environment.empty() ? "" : "env " + environment + " ") + ToolPath() + " " +
                     args + (with_errors ? " 2>&1" : " 2>/dev/null");
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[512];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, got);
  const int status = ::pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace quillon::tools::testing
