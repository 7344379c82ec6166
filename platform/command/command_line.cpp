// The command interpreter that COMSPEC names: runs the sysop's batch files with the shell.
#include "platform/command/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/dos.h"
#include "platform/path_search.h"

namespace quillon::platform::command {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

Command ParseTail(const std::string& tail) {
  Command command;
  std::vector<std::string> words = Words(tail);
  if (words.size() < 2 || Upper(words[0]) != "/C") return command;
  command.valid = true;
  command.name = words[1];
  command.arguments.assign(words.begin() + 2, words.end());
  return command;
}

std::string FindBatch(const std::string& name, const std::string& path_value) {
  std::string file = name;
  size_t base = file.find_last_of("\\/:");
  base = base == std::string::npos ? 0 : base + 1;
  size_t dot = file.find('.', base);
  if (dot == std::string::npos) {
    file += ".BAT";
  } else if (Upper(file.substr(dot)) != ".BAT") {
    return "";  // .COM and .EXE programs are DOS machine code: nothing here runs them
  }
  if (base > 0) return dos::FileExists(file) ? file : "";
  std::vector<std::string> directories = dos::PathDirectories(path_value);
  directories.insert(directories.begin(), "");
  return dos::FindInDirectories(file, directories);
}

std::vector<std::string> ShellArguments(const std::string& shell, const std::string& batch,
                                        const std::vector<std::string>& arguments) {
  std::string host = dos::MapPath(batch).host;
  // A bare name would be looked up along PATH by some shells, and a leading "-" read as an
  // option.
  if (host.find('/') == std::string::npos) host = "./" + host;
  std::vector<std::string> argv{shell, host};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

void RunBatch(const std::string& batch, const std::vector<std::string>& arguments) {
  std::vector<std::string> words = ShellArguments(kShell, batch, arguments);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execv(kShell, argv.data());
}

int Main(int argc, char** argv) {
  // The tail comes as one argument from a launcher; typed by hand it may come in several.
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  Command command = ParseTail(tail);
  if (!command.valid) {
    std::cerr << kUsage << '\n';
    return 1;
  }
  const char* path = std::getenv("PATH");
  std::string batch = FindBatch(command.name, path != nullptr ? path : "");
  if (batch.empty()) {
    std::cerr << kBadCommand << '\n';
    return 1;
  }
  RunBatch(batch, command.arguments);
  std::cerr << kShell << ": " << std::strerror(errno) << '\n';
  return 1;
}

}  // namespace quillon::platform::command
