// `quillon store`: the sysop's tool for any keyed store: dump, check, export, import, stats.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "store/check.h"
#include "store/engine.h"
#include "store/transfer.h"
#include "tools/command.h"

namespace {

using namespace quillon::store;

const char kUsage[] =
    "usage: quillon store COMMAND NAME [OPTIONS]\n"
    "\n"
    "NAME is a store's path without extension (NAME.DAT, NAME.IX, NAME.DIA).\n"
    "\n"
    "commands:\n"
    "  dump NAME [--records] [--key N]   header and key headers; with --records every live\n"
    "                                    record in hex; with --key N key N's entries in order\n"
    "  check NAME                        checks every invariant; exit 0 when clean, 1 with a\n"
    "                                    report of each problem\n"
    "  stats NAME                        records, free slots and per key the entries, tree\n"
    "                                    height, pages and fill\n"
    "  export NAME                       writes the store's JSON form to standard output\n"
    "  import NAME FILE                  creates the store NAME from the JSON form in FILE\n"
    "                                    (refused when NAME.DAT exists)\n";

std::string Hex(const std::string& bytes) {
  static const char h[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += (c >= 32 && c < 127) ? char(c) : '.';
  return out;
}

int Dump(const std::string& name, bool records, int key) {
  StoreFigures f;
  std::string error;
  if (!ReadStoreFigures(name, f, error)) {
    std::fprintf(stderr, "quillon store: %s\n", error.c_str());
    return 1;
  }
  std::printf("data header: record length %d, keys %d, highest record %d, free slots %d, "
              "ModifiedMark %d\n",
              f.record_length, f.key_count, f.highest, f.free_records, f.modified_mark);
  for (size_t i = 0; i < f.keys.size(); ++i) {
    const KeyFigures& k = f.keys[i];
    std::printf("key %zu: length %d, %s, entries %d, highest page %d, free pages %d\n", i + 1,
                k.key_length, k.duplicates ? "duplicates" : "unique", k.header_entries, k.highest,
                k.free_pages);
  }
  if (records) {
    std::vector<std::pair<int32_t, std::string>> recs;
    if (!ReadLiveRecords(name, recs, error)) {
      std::fprintf(stderr, "quillon store: %s\n", error.c_str());
      return 1;
    }
    for (const auto& [n, bytes] : recs) std::printf("record %d: %s\n", n, Hex(bytes).c_str());
  }
  if (key != 0) {
    std::vector<KeyEntry> entries;
    if (!ReadKeyEntries(name, key, entries, error)) {
      std::fprintf(stderr, "quillon store: %s\n", error.c_str());
      return 1;
    }
    for (const KeyEntry& e : entries) {
      std::printf("%10d  %-60s  %s\n", e.record, Hex(e.key).c_str(), Printable(e.key).c_str());
    }
  }
  return 0;
}

int Check(const std::string& name) {
  const CheckReport r = CheckStore(name);
  if (r.Clean()) {
    std::printf("%s: clean\n", name.c_str());
    return 0;
  }
  std::printf("%s: %zu problem%s\n", name.c_str(), r.problems.size(),
              r.problems.size() == 1 ? "" : "s");
  for (const std::string& p : r.problems) std::printf("  %s\n", p.c_str());
  return 1;
}

int Stats(const std::string& name) {
  StoreFigures f;
  std::string error;
  if (!ReadStoreFigures(name, f, error)) {
    std::fprintf(stderr, "quillon store: %s\n", error.c_str());
    return 1;
  }
  std::printf("records %d, free slots %d, record length %d\n", f.highest - f.free_records,
              f.free_records, f.record_length);
  std::printf("key  length  dups  entries  height  pages  free  fill\n");
  for (size_t i = 0; i < f.keys.size(); ++i) {
    const KeyFigures& k = f.keys[i];
    std::printf("%3zu  %6d  %4s  %7d  %6d  %5d  %4d  %3.0f%%\n", i + 1, k.key_length,
                k.duplicates ? "yes" : "no", k.entries, k.height, k.pages, k.free_pages,
                k.fill * 100);
  }
  return 0;
}

int StoreMain(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string cmd = argv[1];
  if (argc < 3) {
    std::fprintf(stderr, "quillon store %s: NAME missing\n\n%s", cmd.c_str(), kUsage);
    return 2;
  }
  const std::string name = argv[2];
  if (cmd == "dump") {
    bool records = false;
    int key = 0;
    for (int i = 3; i < argc; ++i) {
      if (std::strcmp(argv[i], "--records") == 0) {
        records = true;
      } else if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
        key = std::atoi(argv[++i]);
        if (key < 1) {
          std::fprintf(stderr, "quillon store dump: --key needs a key number from 1 on\n");
          return 2;
        }
      } else {
        std::fprintf(stderr, "quillon store dump: unknown option '%s'\n", argv[i]);
        return 2;
      }
    }
    return Dump(name, records, key);
  }
  if (argc != 3 && cmd != "import") {
    std::fprintf(stderr, "quillon store %s: too many arguments\n", cmd.c_str());
    return 2;
  }
  if (cmd == "check") return Check(name);
  if (cmd == "stats") return Stats(name);
  std::string error;
  if (cmd == "export") {
    std::string json;
    if (!ExportStoreJson(name, json, error)) {
      std::fprintf(stderr, "quillon store export: %s\n", error.c_str());
      return 1;
    }
    std::fwrite(json.data(), 1, json.size(), stdout);
    return 0;
  }
  if (cmd == "import") {
    if (argc != 4) {
      std::fprintf(stderr, "quillon store import: NAME and FILE needed\n");
      return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "quillon store import: cannot read %s\n", argv[3]);
      return 1;
    }
    const std::string json((std::istreambuf_iterator<char>(in)), {});
    StoreEngineStart();
    if (!ImportStoreJson(name, json, error)) {
      std::fprintf(stderr, "quillon store import: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "quillon store: unknown command '%s'\n\n%s", cmd.c_str(), kUsage);
  return 2;
}

const quillon::tools::Command kStore("store", "dump, check, export, import or measure a keyed store",
                                     StoreMain);

}  // namespace
