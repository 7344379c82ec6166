// The DOS search along PATH over the file layer. DOS looks for the file anew every time, so
// a file that appears or goes away between two searches is found or missed as it is then;
// what this search keeps is only how each directory spells its names (the case-blind
// match needs a listing), and a directory is listed again as soon as it changed.
#include "platform/path_search.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "platform/dos.h"

namespace quillon::platform::dos {

namespace {

// A listing is trusted only when the directory had not changed for this long before it was
// made: a change in the same tick of the file system's clock could leave the directory's
// times as they were, and then a stale listing would look current.
constexpr int64_t kSettledNs = 2'000'000'000;
int64_t settled_ns = kSettledNs;
uint64_t listings_made = 0;

struct Listing {
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool trusted = false;
  std::vector<std::string> upper;  // the names in upper case, sorted
};

std::map<std::pair<uint64_t, uint64_t>, Listing>& Listings() {
  static auto& listings = *new std::map<std::pair<uint64_t, uint64_t>, Listing>;
  return listings;
}

int64_t Ns(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Whether the host directory has an entry `name` in some case.
bool ListedIgnoringCase(const std::string& host_dir, const std::string& name) {
  struct stat st;
  if (::stat(host_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  Listing& l = Listings()[{uint64_t(st.st_dev), uint64_t(st.st_ino)}];
  const int64_t mtime = Ns(st.st_mtim), ctime = Ns(st.st_ctim);
  if (!l.trusted || l.mtime_ns != mtime || l.ctime_ns != ctime) {
    listings_made += 1;
    l.upper.clear();
    if (DIR* d = ::opendir(host_dir.c_str())) {
      while (dirent* e = ::readdir(d)) l.upper.push_back(Upper(e->d_name));
      ::closedir(d);
    }
    std::sort(l.upper.begin(), l.upper.end());
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    l.mtime_ns = mtime;
    l.ctime_ns = ctime;
    l.trusted = Ns(now) - std::max(mtime, ctime) >= settled_ns;
  }
  return std::binary_search(l.upper.begin(), l.upper.end(), Upper(name));
}

// The directory as the file layer maps it ("" is the current directory, "C:" the current
// directory of drive C).
std::string MappableDirectory(const std::string& directory) {
  if (directory.empty()) return ".";
  if (directory.back() == ':') return directory + ".";
  return directory;
}

}  // namespace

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
    MappedPath m = MapPath(MappableDirectory(directory));
    if (m.error != kOk) continue;
    std::string host = m.host;
    if (host.back() != '/') host += '/';
    struct stat st;
    if (::stat((host + name).c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode) && FileExists(path)) return path;
      continue;
    }
    // Only a name the directory holds in another case is worth the file layer's own look.
    if (errno == ENOENT && ListedIgnoringCase(host, name) && FileExists(path)) return path;
  }
  return "";
}

void TrustListingsAfterForTests(int64_t nanoseconds) {
  settled_ns = nanoseconds < 0 ? kSettledNs : nanoseconds;
}

uint64_t ListingsMadeForTests() { return listings_made; }

}  // namespace quillon::platform::dos
