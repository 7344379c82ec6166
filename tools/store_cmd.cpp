// `quillon store`: the sysop's tool for any keyed store: dump, check, export, import, stats.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/database.h"
#include "store/check.h"
#include "store/engine.h"
#include "platform/dos.h"
#include "store/status.h"
#include "store/store.h"
#include "store/transfer.h"
#include "tools/cli.h"
#include "tools/command.h"
#include "tools/wildcat_databases/wildcat_databases.h"

namespace {

using namespace quillon::store;

namespace cli = quillon::tools::cli;
namespace wc = quillon::tools::wildcat_databases;

// StoreMain prints this text when --help or -h comes directly after "store". Each command has its
// own CommandText below, which ParseArguments prints when help is asked after the command's name.
const char kStoreHelp[] =
    "NAME is a store's path without extension (NAME.DAT, NAME.IX, NAME.DIA).\n"
    "\n"
    "commands (quillon store COMMAND --help tells each):\n"
    "  dump      header and key headers, records, a key's entries, a variable-length record\n"
    "  check     checks every invariant; exit 0 when clean, 1 with a report\n"
    "  stats     records, free slots and per key the entries, tree height, pages and fill\n"
    "  export    writes the store's JSON form to standard output (refused when damaged)\n"
    "  import    creates a store from its JSON form\n"
    "  rebuild   repairs ALLUSERS or ALLFILES after a program died while changing it, or\n"
    "            when the data file is cut short or its header damaged\n"
    "  clean     removes the files a killed import left beside the store\n"
    "\n"
    "For ALLUSERS and ALLFILES, check also compares every key entry with the key rebuilt\n"
    "from its record, and dump --records shows the records by field.\n";

// Serves the errors found before a command is known, which are a missing COMMAND and an unknown
// one. Later errors are reported with the command's own text.
const cli::CommandText kStore{"store", "quillon store COMMAND NAME [OPTIONS]", kStoreHelp};
const cli::CommandText kDump{
    "store dump", "quillon store dump NAME [--records] [--key N] [--var N]",
    "Shows the data header and the key headers; with --records every live record (in hex,\n"
    "or by field for ALLUSERS and ALLFILES), with --key N key N's entries in order, with\n"
    "--var N the variable-length record starting at slot N whole.\n"};
// StoreMain compares pointers with this object's address to tell check from stats, so it has to
// stay one single object.
const cli::CommandText kCheck{
    "store check", "quillon store check NAME",
    "Checks every invariant of the store and shows a journal left behind. For ALLUSERS and\n"
    "ALLFILES also every key header against the database's key layout, every record's\n"
    "texts against their fields and every key entry against its record. Names the files a\n"
    "killed import left beside the store (NAME~IMPORT<pid>.*). Exit 0 when clean; 1 with\n"
    "the findings on standard output (or a pending journal).\n"};
const cli::CommandText kStats{
    "store stats", "quillon store stats NAME",
    "Records, free slots and per key the entries, tree height, pages and fill.\n"};
const cli::CommandText kExport{
    "store export", "quillon store export NAME [--salvage [--record-length L]]",
    "Writes the store's JSON form to standard output. A store that does not pass check is\n"
    "refused (exit 1, the damage on standard error): its export would leave out silently\n"
    "what the damage hides. With --salvage it is exported all the same, as far as it can\n"
    "be read (the live slots of the data file and the key entries the index still\n"
    "reaches), and standard error says so. For ALLUSERS and ALLFILES --salvage reads the\n"
    "data file as rebuild does, without trusting its header or the index: every whole\n"
    "record the file holds, and the key entries those records call for. --record-length\n"
    "gives ALLUSERS' record length (870 + 4 x N) when the header's cannot be trusted.\n"};
const cli::CommandText kImport{
    "store import", "quillon store import NAME FILE",
    "Creates the store NAME from the JSON form in FILE (as export writes it); refused when\n"
    "NAME.DAT exists. It writes NAME~IMPORT<pid>.* and renames them into place when\n"
    "complete; nothing is left behind when it fails. Files a killed import left are removed\n"
    "first (quillon store clean does that alone).\n"};
const cli::CommandText kClean{
    "store clean", "quillon store clean NAME",
    "Removes NAME~IMPORT<pid>.DAT, .IX and .DIA that an import killed before it finished\n"
    "left beside the store NAME. Files whose import process still runs are kept. Exit 0\n"
    "when none is left, 1 when some are kept or cannot be removed.\n"};
const cli::CommandText kRebuild{
    "store rebuild",
    "quillon store rebuild NAME [--users | --files] [--record-length L] [--quiet]",
    "Repairs the ALLUSERS or ALLFILES store NAME after a program died while changing it:\n"
    "writes fresh indexes, data header and free chain from the records the data file\n"
    "holds (also those a killed writer added behind the header's count) and clears the\n"
    "ModifiedMark. The data header is not taken on trust: a file cut short gives every\n"
    "record it still holds whole (a partial slot at its end is cut off); a record length\n"
    "that does not fit is replaced by ALLFILES' 297 or by the ALLUSERS length (870 + 4 x N)\n"
    "under which the slots read as user records, or by --record-length L (a length\n"
    "worked out under which most slots read as no record is refused); a free chain\n"
    "that cannot be followed is worked out from the slots; a key count that is not the\n"
    "database's is taken for damage when the slots read as its records. It says what it\n"
    "trusted and what it worked out. The key headers are written from the database's key\n"
    "layout. Whole records are never changed or moved; slots that cannot be part of a\n"
    "record are freed and listed with the reason. A rebuild killed halfway leaves the\n"
    "mark set and can be run again. NAME's file name tells the database; --users or\n"
    "--files says it for a store of another name. Run it while no node uses the database:\n"
    "it waits for nothing and refuses when another program holds the store's lock.\n"
    "Progress goes to stderr. Exit 0 when every slot was kept, 1 when something was\n"
    "dropped, left unindexed or could not be repaired.\n"};

// The store's data file as named on the command line, and as it lies on the host.
std::string DataFile(const std::string& name) { return ForceExtension(name, "DAT"); }
// The store's functions are given the name as typed, while std::filesystem and the cli path checks
// need the host's name for it. When the mapping fails, the path comes back unchanged, so the
// caller's own file test still runs and reports on what the user typed.
std::string HostPath(const std::string& path) {
  const quillon::platform::dos::MappedPath mapped = quillon::platform::dos::MapPath(path);
  return mapped.error == 0 ? mapped.host : path;
}

// Refuses, naming the data file, what cannot be read as a store before any reader tries.
bool Readable(const cli::CommandText& command_text, const std::string& name, int& code) {
  // Only the data file is looked at here. A missing or damaged index is left to the reader that
  // needs it.
  std::string problem = cli::InputFileProblem(HostPath(DataFile(name)));
  if (problem.empty()) return true;
  std::error_code ec;
  // Catches a directory given where a store was meant: the .DAT name made from it usually does not
  // exist, and "no such file" alone would puzzle the user. The error_code overload keeps a failing
  // lookup from throwing; it just leaves the hint out.
  if (std::filesystem::is_directory(name, ec)) {
    problem += "; " + name + " is a directory, and NAME is a store's path without extension";
  }
  code = cli::Failure(command_text, DataFile(name) + ": " + problem);
  return false;
}

// Gives two lowercase digits per byte, high half first: 0x4F gives 4 and 15, so "4f". The loop
// variable must be unsigned, because a plain char may be negative from 0x80 up and would then
// index outside the digit table.
std::string Hex(const std::string& bytes) {
  static const char h[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

// Gives exactly one character per byte, so the text keeps step with the hex beside it. Bytes
// outside 32 to 126 become dots, which keeps control codes away from the terminal.
std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += (c >= 32 && c < 127) ? char(c) : '.';
  return out;
}

// A key or var of 0 means "not asked for"; StoreMain accepts only values from 1 up, so a user
// cannot type it. The parts are printed as they are read, so a failure in a later part returns 1
// with the earlier parts already on standard output.
int Dump(const std::string& name, bool records, int key, int32_t var) {
  StoreFigures f;
  std::string error;
  if (!ReadStoreFigures(name, f, error)) return cli::Failure(kDump, DataFile(name) + ": " + error);
  std::printf("data header: record length %d, keys %d, highest record %d, free slots %d, "
              "ModifiedMark %d\n",
              f.record_length, f.key_count, f.highest, f.free_records, f.modified_mark);
  // Keys are counted from 1 in the output, and the same number is what --key takes and what
  // ReadKeyEntries receives.
  for (size_t i = 0; i < f.keys.size(); ++i) {
    const KeyFigures& k = f.keys[i];
    // The entry count shown here is header_entries; Stats prints the separate figure `entries`.
    std::printf("key %zu: length %d, %s, entries %d, highest page %d, free pages %d\n", i + 1,
                k.key_length, k.duplicates ? "duplicates" : "unique", k.header_entries, k.highest,
                k.free_pages);
  }
  if (records) {
    std::vector<std::pair<int32_t, std::string>> recs;
    if (!ReadLiveRecords(name, recs, error)) {
      return cli::Failure(kDump, DataFile(name) + ": " + error);
    }
    for (const auto& [n, bytes] : recs) std::printf("record %d: %s\n", n, Hex(bytes).c_str());
  }
  if (key != 0) {
    std::vector<KeyEntry> entries;
    if (!ReadKeyEntries(name, key, entries, error)) {
      return cli::Failure(kDump, ForceExtension(name, "IX") + ": key " + std::to_string(key) +
                                     ": " + error);
    }
    for (const KeyEntry& e : entries) {
      // The hex column is padded to 60 characters, enough for a 30-byte key. A longer key is still
      // printed whole and only pushes its text column to the right.
      std::printf("%10d  %-60s  %s\n", e.record, Hex(e.key).c_str(), Printable(e.key).c_str());
    }
  }
  if (var != 0) {
    std::string bytes;
    int32_t sections = 0;
    if (!ReadVarRecordBytes(name, var, bytes, sections, error)) {
      return cli::Failure(kDump, DataFile(name) + ": variable-length record " +
                                     std::to_string(var) + ": " + error);
    }
    std::printf("variable-length record %d: %zu bytes in %d section%s\n", var, bytes.size(),
                sections, sections == 1 ? "" : "s");
    // Sixteen bytes make 32 hex digits, the width of the middle column. A 40-byte record gives
    // lines at offsets 0, 16 and 32; substr shortens the last one to the 8 bytes left, and the
    // padding keeps its text aligned.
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
    // `area` says what a journal record belongs to: for a page it is the key's number, for a
    // header 0 means the data file and any other value a key. The page kind therefore has to be
    // tested before area 0 is.
    if (r.kind == JournalRecord::kPage) {
      std::printf("  at %llu: page %d of key %d, %d items, leftmost child %d\n",
                  (unsigned long long)r.offset, r.page, r.area, r.items, r.leftmost);
    } else if (r.area == 0) {
      std::printf("  at %llu: data header: free head %d, free count %d, highest %d",
                  (unsigned long long)r.offset, r.free_head, r.free_count, r.highest);
      // A link of -2 means that the record restores none. Other values are printed, -1 included.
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
  // A negative word means that no invalid one was met, so type word 0 is reported like any other
  // bad value.
  if (j.invalid_word >= 0) {
    std::printf("  at %llu: type word %d is not a journal record (the replay fails with 10180)\n",
                (unsigned long long)j.invalid_offset, j.invalid_word);
  }
}

// Prints a pending journal first, then the verdict on the store. A pending journal gives exit code
// 1 even when CheckStore finds no problem, because the files are still going to change at the
// replay. StoreMain calls this only after the headers could be read, and combines the result with
// the key check for ALLUSERS and ALLFILES.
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
  if (!ReadStoreFigures(name, f, error)) return cli::Failure(kStats, DataFile(name) + ": " + error);
  // Slots in use are those ever reached less those on the free chain: with highest 120 and 20
  // free, 100 are in use.
  const int32_t slots = f.highest - f.free_records;
  // ALLFILES records span several slots; count them as check does, from their chains.
  const wc::Database db = wc::DatabaseOf(name);
  std::vector<quillon::db::FoundRecord> found;
  // The longer line appears only when records and slots differ, for example 40 records in 100
  // slots. When the store is no known database, or its records cannot be read, the slot count is
  // given as the record count and the error is not reported.
  if (db != wc::Database::kNone && wc::ReadRecords(name, db, found, error) &&
      static_cast<int32_t>(found.size()) != slots) {
    std::printf("records %zu in %d slots, free slots %d, record length %d\n", found.size(),
                slots, f.free_records, f.record_length);
  } else {
    std::printf("records %d, free slots %d, record length %d\n", slots, f.free_records,
                f.record_length);
  }
  std::printf("key  length  dups  entries  height  pages  free  fill\n");
  for (size_t i = 0; i < f.keys.size(); ++i) {
    const KeyFigures& k = f.keys[i];
    // `fill` is a fraction, so 0.75 is printed as 75%.
    std::printf("%3zu  %6d  %4s  %7d  %6d  %5d  %4d  %3.0f%%\n", i + 1, k.key_length,
                k.duplicates ? "yes" : "no", k.entries, k.height, k.pages, k.free_pages,
                k.fill * 100);
  }
  return 0;
}

// ALLUSERS and ALLFILES salvaged as rebuild reads them: the whole records the data file
// holds and the key entries they call for, with the database's key layout.
int SalvageDatabase(const std::string& name, wc::Database db, int32_t record_length) {
  // A record_length of 0 means that the user gave none. Export calls this with a length when
  // --record-length was typed, and with 0 when its own check found damage.
  wc::Salvage salvaged;
  std::string error;
  if (!wc::SalvageRecords(name, db, record_length, salvaged, error)) {
    return cli::Failure(kExport, DataFile(name) + ": " + error);
  }
  const quillon::db::KeyLayout& layout = db == wc::Database::kUsers
                                             ? quillon::db::UserKeyLayout()
                                             : quillon::db::FileKeyLayout();
  // StoreJson takes the key descriptors as a vector, so the layout's array is copied by its
  // pointer and count.
  const std::vector<KeyDescriptor> keys(layout.keys, layout.keys + layout.count);
  const std::string json = StoreJson(salvaged.record_length, keys, salvaged.slots,
                                     salvaged.entries);
  // Findings and the summary go to standard error, because standard output carries the JSON and is
  // normally redirected into a file.
  for (const std::string& f : salvaged.findings) {
    std::fprintf(stderr, "quillon store export: %s\n", f.c_str());
  }
  std::fprintf(stderr, "quillon store export: %zu slot%s of whole records exported, record "
               "length %d\n", salvaged.slots.size(), salvaged.slots.size() == 1 ? "" : "s",
               salvaged.record_length);
  // A short fwrite shows only part of the failures: the last bytes may still sit in the stream's
  // buffer, and a full disk then shows up at the flush. Both must succeed before 0 is returned.
  if (std::fwrite(json.data(), 1, json.size(), stdout) != json.size() || std::fflush(stdout) != 0) {
    return cli::Failure(kExport, std::string("standard output: ") + std::strerror(errno));
  }
  return 0;
}

// A backup must not leave out silently what damage hides: a store that does not pass check
// is exported only when asked, with the damage named.
int Export(const std::string& name, bool salvage, int32_t record_length) {
  // Takes one of three ways: database salvage, the plain JSON export, or refusal. An undamaged
  // store takes the plain export even with --salvage, unless a record length was given.
  const wc::Database db = wc::DatabaseOf(name);
  // A given record length says that the header is not to be believed, so the checks, which would
  // start from that header, are skipped. StoreMain lets a length through only together with
  // --salvage and a known database.
  if (salvage && db != wc::Database::kNone && record_length != 0) {
    return SalvageDatabase(name, db, record_length);
  }
  std::vector<std::string> damage = StoreDamage(name);
  // For the known databases, key entries that disagree with their records count as damage too,
  // added after the structural problems so that those are named first.
  if (db != wc::Database::kNone) {
    const auto keys = wc::CheckKeys(name, db).problems;
    damage.insert(damage.end(), keys.begin(), keys.end());
  }
  if (!damage.empty()) {
    // Names the first problem and counts the others: three problems give the first one and "(and 2
    // more)".
    const std::string found =
        DataFile(name) + ": does not pass check: " + damage.front() +
        (damage.size() > 1 ? " (and " + std::to_string(damage.size() - 1) + " more)" : "");
    if (!salvage) {
      return cli::Failure(kExport, found + "; nothing exported (quillon store check lists the "
                                           "damage, --salvage exports what can still be read)");
    }
    // The two databases are salvaged from their records. record_length is 0 here, since a given
    // one has already returned above. Other stores go on to ExportStoreJson, which is told to
    // salvage.
    if (db != wc::Database::kNone) {
      std::fprintf(stderr, "quillon store export: %s; exported every whole record the data "
                   "file holds and the key entries they call for\n", found.c_str());
      return SalvageDatabase(name, db, record_length);
    }
    std::fprintf(stderr, "quillon store export: %s; exported what can be read: the live slots "
                 "of the data file and the key entries the index still reaches\n",
                 found.c_str());
  }
  std::string json, error;
  if (!ExportStoreJson(name, json, error, salvage)) {
    return cli::Failure(kExport, DataFile(name) + ": " + error);
  }
  // A full disk behind the redirection is a failure, not a cut-off export reported done.
  if (std::fwrite(json.data(), 1, json.size(), stdout) != json.size() || std::fflush(stdout) != 0) {
    return cli::Failure(kExport, std::string("standard output: ") + std::strerror(errno));
  }
  return 0;
}

// 1 << 20 is 1,048,576; Import hands it to AllocPageBuffer.
constexpr int32_t kImportHeapReserve = 1 << 20;

// Writes the store NAME from the JSON form into a temporary name beside it and renames the
// files into place when complete, so a failed or killed import leaves no half store.
int Import(const std::string& name, const std::string& file) {
  // The work is ordered so that nothing on disk changes until the input is readable, the target's
  // place accepts files, no data file of that name exists and the whole JSON is in memory. FILE is
  // used as a host path just as typed; only NAME goes through HostPath.
  if (std::string problem = cli::InputFileProblem(file); !problem.empty()) {
    return cli::Failure(kImport, file + ": " + problem);
  }
  const std::string data = DataFile(name);
  if (std::string problem = cli::OutputPlaceProblem(HostPath(data)); !problem.empty()) {
    return cli::Failure(kImport, data + ": " + problem);
  }
  std::error_code ec;
  // The data file alone decides whether the store exists. An index without one does not stop the
  // import.
  if (std::filesystem::exists(HostPath(data), ec)) {
    return cli::Failure(kImport, data + ": exists already (import creates new stores only)");
  }
  std::string json;
  if (FILE* in = std::fopen(file.c_str(), "rb")) {
    char buffer[65536];
    // fread returns 0 both at the end of the file and on an error, so ferror has to be asked
    // afterwards, and before fclose ends the stream.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) json.append(buffer, n);
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) return cli::Failure(kImport, file + ": read error");
  } else {
    return cli::Failure(kImport, file + ": " + std::strerror(errno));
  }
  // What a killed import of this store left goes first; its own files take a fresh name.
  for (const wc::ImportLeftover& l : wc::ImportLeftovers(name)) {
    // Files of an import that still runs are left alone; removing them would break that import
    // halfway.
    if (l.running) continue;
    if (std::filesystem::remove(l.path, ec)) {
      std::fprintf(stderr, "quillon store import: removed %s, left by an import that was "
                   "killed\n", l.path.c_str());
    }
  }
  // The process number in the name keeps two imports of the same store from writing into each
  // other's files.
  const std::string temporary = wc::ImportTemporaryName(name, ::getpid());
  // The order matters at the renames: since the data file marks the store as existing, it may
  // appear only when the others are in place. A kill between two renames leaves no NAME.DAT, so
  // the import can simply be run again.
  static const char* const kExtensions[] = {"IX", "DIA", "DAT"};  // the data file last
  // Can be called at any stage, because removing a file that is not there is no error for
  // std::filesystem::remove. It overwrites the shared `ec`, so a caller that still needs the error
  // must take its text first.
  auto remove_temporary = [&] {
    for (const char* e : kExtensions) {
      std::filesystem::remove(HostPath(ForceExtension(temporary, e)), ec);
    }
  };
  // The engine is started only once the input has been read, and before the page buffer is
  // allocated and the import runs.
  StoreEngineStart();
  // The page cache leaves room for the new store's own blocks; taking the whole heap, as
  // the import would by itself, leaves none when allocations carry red zones.
  AllocPageBuffer(kImportHeapReserve);
  std::string error;
  if (!ImportStoreJson(temporary, json, error)) {
    // The error number and its text are taken before the cleanup, while they still describe the
    // failed import. A number other than 0 means that the store layer failed, so the message names
    // the store; with 0 the message names the JSON file.
    const uint16_t number = StoreStatus.error;
    const std::string failure = cli::StoreFailureText();
    remove_temporary();
    if (number != 0) return cli::Failure(kImport, data + ": " + failure);
    // Not a store's JSON form, or one that contradicts itself: the input is at fault.
    return cli::Failure(kImport, file + ": " + error);
  }
  // Holds the host paths already renamed, so that a later failure can undo them.
  std::vector<std::string> placed;
  for (const char* e : kExtensions) {
    const std::string from = HostPath(ForceExtension(temporary, e));
    const std::string to = HostPath(ForceExtension(name, e));
    // An extension for which the import left no temporary file is skipped, not treated as a
    // failure.
    if (!std::filesystem::exists(from, ec)) continue;
    std::filesystem::rename(from, to, ec);
    if (ec) {
      // Copied now because remove_temporary reuses `ec` and would replace the reason of the failed
      // rename.
      const std::string why = ec.message();
      remove_temporary();
      // Takes back what was already placed. If the rename of the .DAT fails, the .IX and .DIA
      // moved before it go too, and no index stays behind without its data.
      for (const std::string& p : placed) std::filesystem::remove(p, ec);
      return cli::Failure(kImport, ForceExtension(name, e) + ": " + why);
    }
    placed.push_back(to);
  }
  return 0;
}

// What a killed import left beside NAME, as check and clean name it.
std::string LeftoverText(const wc::ImportLeftover& l) {
  return l.path + (l.running ? ": being written by an import (process " +
                                   std::to_string(l.pid) + " runs)"
                             : ": left by an import that was killed (process " +
                                   std::to_string(l.pid) + " is gone)");
}

// Needs no store NAME: the remains of a first import are found though NAME.DAT was never made,
// which is why StoreMain calls this without Readable.
int Clean(const std::string& name) {
  const std::vector<wc::ImportLeftover> found = wc::ImportLeftovers(name);
  if (found.empty()) {
    std::printf("%s: nothing left by an import\n", name.c_str());
    return 0;
  }
  // Counts files, both those of a running import and those that could not be removed; either kind
  // makes the exit code 1.
  int kept = 0;
  for (const wc::ImportLeftover& l : found) {
    std::error_code ec;
    if (l.running) {
      std::printf("kept %s\n", LeftoverText(l).c_str());
      ++kept;
    } else if (std::filesystem::remove(l.path, ec)) {
      std::printf("removed %s\n", LeftoverText(l).c_str());
    } else {
      std::fprintf(stderr, "quillon store clean: %s: %s\n", l.path.c_str(),
                   ec.message().c_str());
      ++kept;
    }
  }
  return kept == 0 ? 0 : 1;
}

// Each command parses its own options and checks its operands here before its function runs, so
// the functions above rely on ranges and combinations already tested. Usage errors give 2,
// failures and findings 1.
int StoreMain(int argc, char** argv) {
  if (argc < 2) return cli::UsageError(kStore, "COMMAND missing");
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h") return cli::Help(kStore);
  // From here on argv[0] is the subcommand, as ParseArguments expects.
  argc -= 1;
  // "store dump USERS" arrives with argc 3 and leaves here with argc 2 and argv[0] "dump".
  argv += 1;
  cli::Arguments args;
  int code = 0;
  if (cmd == "dump") {
    if (!cli::ParseArguments(kDump, argc, argv, {{"--records"}, {"--key", "N"}, {"--var", "N"}},
                             {"NAME"}, 0, args, code)) {
      return code;
    }
    // 0 stands for an option that was not given; the lowest value accepted is 1, so the two cannot
    // be confused.
    int64_t key = 0, var = 0;
    if (!cli::NumberOption(kDump, args, "--key", 1, 10, key, code) ||
        !cli::NumberOption(kDump, args, "--var", 1, INT32_MAX, var, code)) {
      return code;
    }
    const std::string& name = args.operands[0];
    if (!Readable(kDump, name, code)) return code;
    const bool records = args.Has("--records");
    // For the known databases Dump is told to leave the records out, or they would appear twice,
    // in hex and by field. The listing by field follows the headers and any key or variable-length
    // part, and is skipped when Dump fails.
    if (records && wc::DatabaseOf(name) != wc::Database::kNone) {
      const int rc = Dump(name, false, static_cast<int>(key), static_cast<int32_t>(var));
      return rc != 0 ? rc : wc::DumpRecordsCommand(name, wc::DatabaseOf(name));
    }
    return Dump(name, records, static_cast<int>(key), static_cast<int32_t>(var));
  }
  if (cmd == "rebuild") {
    if (!cli::ParseArguments(kRebuild, argc, argv,
                             {{"--users"}, {"--files"}, {"--quiet"}, {"--record-length", "L"}},
                             {"NAME"}, 0, args, code)) {
      return code;
    }
    int64_t length = 0;
    if (!cli::NumberOption(kRebuild, args, "--record-length", 21, 65535, length, code)) return code;
    const std::string& name = args.operands[0];
    if (!Readable(kRebuild, name, code)) return code;
    // Comes after Readable, so a missing data file is reported as such, with exit code 1, before
    // the user is asked for --users or --files.
    if (wc::DatabaseOf(name) == wc::Database::kNone && !args.Has("--users") &&
        !args.Has("--files")) {
      return cli::UsageError(kRebuild, name + " is neither ALLUSERS nor ALLFILES: say --users or "
                                              "--files");
    }
    // RebuildCommand gets the arguments unparsed, with "rebuild" as argv[0]. The parsing above
    // serves to answer help and errors with this command's text; neither `args` nor `length` is
    // passed on.
    return wc::RebuildCommand(argc, argv);
  }
  if (cmd == "import") {
    if (!cli::ParseArguments(kImport, argc, argv, {}, {"NAME", "FILE"}, 0, args, code)) return code;
    // Readable is not called here, because NAME must not exist yet; Import makes its own tests.
    return Import(args.operands[0], args.operands[1]);
  }
  if (cmd == "clean") {
    if (!cli::ParseArguments(kClean, argc, argv, {}, {"NAME"}, 0, args, code)) return code;
    return Clean(args.operands[0]);
  }
  if (cmd == "export") {
    if (!cli::ParseArguments(kExport, argc, argv, {{"--salvage"}, {"--record-length", "L"}},
                             {"NAME"}, 0, args, code)) {
      return code;
    }
    int64_t length = 0;
    if (!cli::NumberOption(kExport, args, "--record-length", 21, 65535, length, code)) return code;
    // This test and the next keep the promise Export relies on: a length other than 0 comes only
    // with --salvage and for a known database. Both run before the file is looked at, so a wrong
    // combination gives 2 even when the store is missing.
    if (length != 0 && !args.Has("--salvage")) {
      return cli::UsageError(kExport, "--record-length goes with --salvage");
    }
    if (length != 0 && wc::DatabaseOf(args.operands[0]) == wc::Database::kNone) {
      return cli::UsageError(kExport, "--record-length is for ALLUSERS and ALLFILES");
    }
    if (!Readable(kExport, args.operands[0], code)) return code;
    return Export(args.operands[0], args.Has("--salvage"), static_cast<int32_t>(length));
  }
  // Only check and stats are left at this point. They share the parsing and the Readable test, and
  // the pointer tells them apart from here on.
  const cli::CommandText* command_text = cmd == "check" ? &kCheck : cmd == "stats" ? &kStats : nullptr;
  if (command_text == nullptr) return cli::UsageError(kStore, "unknown command '" + cmd + "'");
  if (!cli::ParseArguments(*command_text, argc, argv, {}, {"NAME"}, 0, args, code)) return code;
  const std::string& name = args.operands[0];
  // Looked up before Readable can return, since a killed first import may leave its files without
  // any NAME.DAT. For stats the list stays empty.
  const std::vector<wc::ImportLeftover> leftovers =
      command_text == &kCheck ? wc::ImportLeftovers(name) : std::vector<wc::ImportLeftover>{};
  // Covers only a data file that cannot be read; Readable then fails on the same problem and
  // returns. Otherwise the leftovers are listed after the findings, so they never appear twice.
  if (!leftovers.empty() && !cli::InputFileProblem(HostPath(DataFile(name))).empty()) {
    // No store yet, but the remains of one being imported.
    for (const wc::ImportLeftover& l : leftovers) std::printf("  %s\n", LeftoverText(l).c_str());
    std::printf("(quillon store clean %s removes what a killed import left)\n", name.c_str());
  }
  if (!Readable(*command_text, name, code)) return code;
  if (command_text == &kCheck) {
    // A store whose headers cannot be read is a failure, not a finding.
    StoreFigures figures;
    std::string error;
    const wc::Database db = wc::DatabaseOf(name);
    // Tested ahead of Check so that unreadable headers end in one line on standard error instead
    // of a list of findings.
    if (!ReadStoreFigures(name, figures, error)) {
      // ALLUSERS and ALLFILES can still be read by their records.
      if (db != wc::Database::kNone) {
        error += "; quillon store rebuild reads the records without trusting the headers";
      }
      return cli::Failure(kCheck, DataFile(name) + ": " + error);
    }
    int rc = Check(name);
    // The key check runs even when Check has already found problems, so one run shows both lists;
    // max keeps the worse exit code.
    if (db != wc::Database::kNone) rc = std::max(rc, wc::CheckKeysCommand(name, db));
    bool killed = false;
    for (const wc::ImportLeftover& l : leftovers) {
      std::printf("  %s\n", LeftoverText(l).c_str());
      // Only files of a dead import count against the store. Those of a running one are listed but
      // leave the exit code as it was.
      killed = killed || !l.running;
    }
    if (killed) {
      std::printf("(quillon store clean %s removes what a killed import left)\n", name.c_str());
      rc = std::max(rc, 1);
    }
    return rc;
  }
  return Stats(name);
}

// The constructor registers the command before main runs. StoreMain is then called with "store" as
// argv[0], which is why it looks for COMMAND in argv[1].
const quillon::tools::Command kStoreCommand(
    "store", "dump, check, export, import or measure a keyed store", StoreMain);

}  // namespace
