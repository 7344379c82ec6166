// `quillon store`: the sysop's tool for any keyed store: dump, check, export, import, stats.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "store/check.h"
#include "store/engine.h"
#include "store/transfer.h"
#include "tools/command.h"
#include "tools/wildcat_databases/wildcat_databases.h"

namespace {

using namespace quillon::store;

const char kUsage[] =
    "usage: quillon store COMMAND NAME [OPTIONS]\n"
    "\n"
    "NAME is a store's path without extension (NAME.DAT, NAME.IX, NAME.DIA).\n"
    "\n"
    "commands:\n"
    "  dump NAME [--records] [--key N] [--var N]\n"
    "                                    header and key headers; with --records every live\n"
    "                                    record in hex; with --key N key N's entries in order;\n"
    "                                    with --var N the variable-length record N whole\n"
    "  check NAME                        checks every invariant and shows a journal left\n"
    "                                    behind; exit 0 when clean, 1 with a report of each\n"
    "                                    problem or a pending journal\n"
    "  stats NAME                        records, free slots and per key the entries, tree\n"
    "                                    height, pages and fill\n"
    "  export NAME                       writes the store's JSON form to standard output\n"
    "  import NAME FILE                  creates the store NAME from the JSON form in FILE\n"
    "                                    (refused when NAME.DAT exists)\n"
    "  rebuild NAME [--users|--files]    writes fresh indexes of ALLUSERS or ALLFILES from\n"
    "                                    the records (clears a ModifiedMark left set)\n"
    "\n"
    "For ALLUSERS and ALLFILES, check also compares every key entry with the key rebuilt\n"
    "from its record, and dump --records shows the records by field.\n";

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

int Dump(const std::string& name, bool records, int key, int32_t var) {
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
  if (var != 0) {
    std::string bytes;
    int32_t sections = 0;
    if (!ReadVarRecordBytes(name, var, bytes, sections, error)) {
      std::fprintf(stderr, "quillon store: variable-length record %d: %s\n", var, error.c_str());
      return 1;
    }
    std::printf("variable-length record %d: %zu bytes in %d section%s\n", var, bytes.size(),
                sections, sections == 1 ? "" : "s");
    for (size_t at = 0; at < bytes.size(); at += 16) {
      const std::string line = bytes.substr(at, 16);
      std::printf("%6zu  %-32s  %s\n", at, Hex(line).c_str(), Printable(line).c_str());
    }
  }
  return 0;
}

// The journal a program left behind: what the next open or lock will put back.
void ShowJournal(const JournalReport& j) {
  std::printf("journal pending: %zu record%s (replayed at the next open or lock)\n",
              j.records.size(), j.records.size() == 1 ? "" : "s");
  for (const JournalRecord& r : j.records) {
    if (r.kind == JournalRecord::kPage) {
      std::printf("  at %llu: page %d of key %d, %d items, leftmost child %d\n",
                  (unsigned long long)r.offset, r.page, r.area, r.items, r.leftmost);
    } else if (r.area == 0) {
      std::printf("  at %llu: data header: free head %d, free count %d, highest %d",
                  (unsigned long long)r.offset, r.free_head, r.free_count, r.highest);
      if (r.link != -2) std::printf(", restores link %d", r.link);
      std::printf("\n");
    } else {
      std::printf("  at %llu: key %d header: free head %d, free count %d, highest %d, root %d, "
                  "entries %d",
                  (unsigned long long)r.offset, r.area, r.free_head, r.free_count, r.highest,
                  r.root, r.entries);
      if (r.link != -2) std::printf(", restores link %d", r.link);
      std::printf("\n");
    }
  }
  if (j.cut_off) std::printf("  the last record is cut off (left out by the replay)\n");
  if (j.invalid_word >= 0) {
    std::printf("  at %llu: type word %d is not a journal record (the replay fails with 10180)\n",
                (unsigned long long)j.invalid_offset, j.invalid_word);
  }
}

int Check(const std::string& name) {
  const CheckReport r = CheckStore(name);
  JournalReport j;
  std::string error;
  const bool journal_read = ReadJournal(name, j, error);
  if (journal_read && j.pending) ShowJournal(j);
  const bool pending = journal_read && j.pending;
  if (r.Clean()) {
    std::printf("%s: clean%s\n", name.c_str(), pending ? " apart from the pending journal" : "");
    return pending ? 1 : 0;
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
    int32_t var = 0;
    for (int i = 3; i < argc; ++i) {
      if (std::strcmp(argv[i], "--records") == 0) {
        records = true;
      } else if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
        key = std::atoi(argv[++i]);
        if (key < 1) {
          std::fprintf(stderr, "quillon store dump: --key needs a key number from 1 on\n");
          return 2;
        }
      } else if (std::strcmp(argv[i], "--var") == 0 && i + 1 < argc) {
        var = std::atoi(argv[++i]);
        if (var < 1) {
          std::fprintf(stderr, "quillon store dump: --var needs a record number from 1 on\n");
          return 2;
        }
      } else {
        std::fprintf(stderr, "quillon store dump: unknown option '%s'\n", argv[i]);
        return 2;
      }
    }
    namespace wc = quillon::tools::wildcat_databases;
    if (records && wc::DatabaseOf(name) != wc::Database::kNone) {
      const int rc = Dump(name, false, key, var);
      return rc != 0 ? rc : wc::DumpRecordsCommand(name, wc::DatabaseOf(name));
    }
    return Dump(name, records, key, var);
  }
  if (cmd == "rebuild") {
    return quillon::tools::wildcat_databases::RebuildCommand(argc - 1, argv + 1);
  }
  if (argc != 3 && cmd != "import") {
    std::fprintf(stderr, "quillon store %s: too many arguments\n", cmd.c_str());
    return 2;
  }
  if (cmd == "check") {
    namespace wc = quillon::tools::wildcat_databases;
    const wc::Database db = wc::DatabaseOf(name);
    const int rc = Check(name);
    return db == wc::Database::kNone ? rc : std::max(rc, wc::CheckKeysCommand(name, db));
  }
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
