// The DOS search along PATH over the file layer.
#include "platform/path_search.h"

#include "platform/dos.h"

namespace quillon::platform::dos {

// Splits a PATH value into directories, joins a directory with a file name, and probes the joined
// paths in list order until the file layer reports one that exists. FindInDirectories builds each
// candidate through JoinPath, so the path it returns spells the file as the caller did, not as the
// disk does. No state is kept between calls.
std::vector<std::string> PathDirectories(std::string_view path_value) {
  std::vector<std::string> directories;
  auto add = [&directories](std::string_view entry) {
    if (!entry.empty()) directories.emplace_back(entry);
  };
  size_t start = 0;
  // With `<=`, an empty value or a trailing ";" yields one last empty entry, which add drops.
  while (start <= path_value.size()) {
    size_t end = path_value.find(';', start);
    if (end == std::string_view::npos) end = path_value.size();
    std::string_view entry = path_value.substr(start, end - start);
    if (!entry.empty() && entry[0] == '/') {
      // A host list: its ":" separates directories (a DOS entry's ":" follows its drive).
      size_t from = 0;
      for (size_t colon; (colon = entry.find(':', from)) != std::string_view::npos;
           from = colon + 1) {
        add(entry.substr(from, colon - from));
      }
      add(entry.substr(from));
    } else {
      add(entry);
    }
    start = end + 1;
  }
  return directories;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  char last = directory.back();
  // After a bare drive a backslash would change the meaning: "C:" means that drive's current
  // directory, "C:\" its root.
  if (last == '\\' || last == '/' || last == ':') return directory + name;
  bool dos_form = directory.find('\\') != std::string::npos ||
                  (directory.size() >= 2 && directory[1] == ':');
  return directory + (dos_form ? "\\" : "/") + name;
}

std::string FindInDirectories(const std::string& name,
                              const std::vector<std::string>& directories) {
  for (const std::string& directory : directories) {
    std::string path = JoinPath(directory, name);
    if (FileExists(path)) return path;
  }
  return "";
}

}  // namespace quillon::platform::dos
