// ALLUSERS and ALLFILES in the store tool: records by field, keys against records, and the
// rebuild of the indexes from the records alone.
#include "tools/wildcat_databases/wildcat_databases.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <unistd.h>

#include "common/database.h"
#include "common/day_number.h"
#include "common/file_db.h"
#include "common/user_db.h"
#include "platform/dos.h"
#include "platform/heap.h"
#include "store/engine.h"
#include "store/status.h"
#include "store/store.h"
#include "tools/cli.h"

namespace quillon::tools::wildcat_databases {

namespace {

namespace dos = platform::dos;

// ReadAt and WriteAt take and return 16-bit counts, so a chunk must not exceed 65535 bytes.
// ReadWhole and WriteAll cast down to uint16_t after taking the minimum with this value.
constexpr uint32_t kChunk = 65520;            // bytes per DOS transfer
// Five 32-bit words (free head, free count, highest record, record length, key count) take bytes 0
// to 19, and the mark byte follows at offset 20. PlanDataRepair writes exactly this many bytes.
constexpr uint32_t kDataHeaderBytes = 21;
constexpr uint32_t kMarkOffset = 20;          // ModifiedMark in the data header
constexpr uint16_t kNoJournal = 2000;         // word at offset 1 of the shared-access file
constexpr uint32_t kMostNodes = 251;          // node slots 0 to 250 of any network type
constexpr int32_t kCacheReserve = 1 << 20;    // heap left free beside the page cache

// Little-endian and without a bounds check: the caller must know that at + 3 lies inside the
// string. The casts through uint8_t keep a signed char from spreading its sign bit, so bytes 2A 01
// 00 00 give 298.
uint32_t U32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
// Links in the data file are signed: FF FF FF FF reads as -1, which ends the free chain.
int32_t I32(const std::string& b, size_t at) { return static_cast<int32_t>(U32(b, at)); }
uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               static_cast<uint8_t>(b[at + 1]) << 8);
}

// Keys hold binary bytes, so they are shown as two uppercase digits each: the byte 0x4A becomes
// "4A".
std::string Hex(const std::string& bytes) {
  static const char h[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

// Text as a quoted string, bytes outside printable ASCII as \xHH and CR as \r.
std::string Quoted(const std::string& text) {
  static const char h[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += h[c >> 4];
      out += h[c & 15];
    }
  }
  return out + "\"";
}

// The raw number is printed in either case, so a damaged day number stays visible when the
// calendar conversion answers year 0.
std::string DateText(uint16_t day_number) {
  const node::CalendarDate d = node::DateOfDayNumber(day_number);
  if (d.year == 0) return std::to_string(day_number) + " (no date)";
  char text[32];
  std::snprintf(text, sizeof text, "%u (%04d-%02d-%02d)", day_number, d.year, d.month, d.day);
  return text;
}

std::string TimeText(int32_t seconds) {
  // A day has seconds 0 to 86399. 3661 prints as "3661 (01:01:01)"; 86400 or a negative value
  // keeps its number and is marked as no time.
  if (seconds < 0 || seconds > 86399) return std::to_string(seconds) + " (no time)";
  char text[32];
  std::snprintf(text, sizeof text, "%d (%02d:%02d:%02d)", seconds, seconds / 3600,
                seconds / 60 % 60, seconds % 60);
  return text;
}

// Called straight after the failed call, while the host's error is its own.
std::string DosText(const char* what, const std::string& path, uint16_t error) {
  const dos::HostError host = dos::LastHostError();
  return std::string("cannot ") + what + " " + path + ": " + cli::DosErrorText(error) +
         (host.error != 0 ? "; " + host.Text() : "");
}

bool ReadWhole(const std::string& path, std::string& out, std::string& error) {
  dos::Handle h = dos::kNoHandle;
  uint16_t e = dos::Open(path, dos::kRead | dos::kDenyNone, h);
  if (e != dos::kOk) {
    error = DosText("open", path, e);
    return false;
  }
  uint32_t length = 0;
  e = dos::FileLength(h, length);
  // When the length could not be had, the buffer becomes empty and the loop below does not run, so
  // the one error branch after Close serves both calls.
  out.assign(e == dos::kOk ? length : 0, '\0');
  for (uint32_t at = 0; e == dos::kOk && at < length;) {
    uint16_t done = 0;
    // A read may deliver fewer bytes than asked; the loop goes on from where it stopped. The
    // expected count is the smaller of one chunk and what is left, so a file of 70000 bytes is
    // asked for as 65520 and then 4480.
    e = dos::ReadAt(h, at, out.data() + at, static_cast<uint16_t>(std::min(kChunk, length - at)),
                    done);
    // No error and no bytes means the file ended before the length taken above, as when it shrank
    // meanwhile. The text is cut to what was read; without this the loop would never end.
    if (e == dos::kOk && done == 0) {
      out.resize(at);
      break;
    }
    at += done;
  }
  dos::Close(h);
  if (e != dos::kOk) {
    error = DosText("read", path, e);
    return false;
  }
  return true;
}

// Unlike ReadWhole, this does not continue after a short transfer: DOS reports a full disk as
// success with fewer bytes written, so a count that differs is a failure. Bytes written before the
// failure stay in the file.
bool WriteAll(dos::Handle h, const std::string& path, uint32_t offset, const std::string& bytes,
              std::string& error) {
  for (uint32_t at = 0; at < bytes.size();) {
    const uint16_t count =
        static_cast<uint16_t>(std::min<size_t>(kChunk, bytes.size() - at));
    uint16_t done = 0;
    uint16_t e = dos::WriteAt(h, offset + at, bytes.data() + at, count, done);
    if (e != dos::kOk || done != count) {
      error = e != dos::kOk ? DosText("write", path, e) : "disk full writing " + path;
      return false;
    }
    at += count;
  }
  return true;
}

// The data file as it stands on disk.
struct DataImage {
  // The fields are the header's claims as read, not yet compared with the file. `bytes` holds the
  // entire file, header included, so slot n begins at n times the record length and slot 0 is the
  // header's own.
  int32_t free_head = -1;
  int32_t free_count = 0;
  int32_t highest = 0;
  int32_t record_length = 0;
  int key_count = 0;
  uint8_t mark = 0;
  std::string bytes;
};

bool LoadData(const std::string& path, DataImage& d, std::string& error) {
  if (!ReadWhole(path, d.bytes, error)) return false;
  // This is the one check made here. The header fields below may still hold nonsense, and
  // ReadRecordsOf weighs them against the slots.
  if (d.bytes.size() < kDataHeaderBytes) {
    error = path + " is shorter than its header";
    return false;
  }
  d.free_head = I32(d.bytes, 0);
  d.free_count = I32(d.bytes, 4);
  d.highest = I32(d.bytes, 8);
  d.record_length = I32(d.bytes, 12);
  // Just the low byte of the key count word is read, as a signed number: 06 gives 6 and FF gives
  // -1.
  d.key_count = static_cast<int8_t>(d.bytes[16]);
  d.mark = static_cast<uint8_t>(d.bytes[kMarkOffset]);
  return true;
}

// Whatever is not kUsers gets the ALLFILES layout, so kNone has to be turned away before this is
// called.
const db::KeyLayout& LayoutOf(Database db) {
  return db == Database::kUsers ? db::UserKeyLayout() : db::FileKeyLayout();
}

// Whether a record length is one the database can have.
bool LengthFits(Database db, int64_t length) {
  // 64-bit arithmetic lets any header value be tested, negative ones too. With the fixed part of
  // 870 bytes, 874 passes for ALLUSERS and 872 does not, since 2 is no multiple of 4. Passing here
  // also means the length is above zero, which WholeSlots needs for its division.
  const int64_t fixed = static_cast<int64_t>(db::UserRecord::kFixedLength);
  return db == Database::kUsers
             ? length >= fixed &&
                   length <= int64_t(db::UserRecord::Length(db::UserRecord::kMaxExtensionCount)) &&
                   (length - fixed) % 4 == 0
             : length == db::kFileSectionLength;
}

// The end is clamped to the string, but `at` itself must lie within it.
bool AllZero(const std::string& b, size_t at, size_t n) {
  return std::all_of(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(std::min(at + n, b.size())),
                     [](char c) { return c == 0; });
}

// Why a section cannot begin a record; empty when it can. The first section carries the
// whole fixed part (291 bytes), which no continuation section can hold, and its strings
// fit their fields.
std::string FileFirstSectionFault(const std::string& b, size_t at, size_t s) {
  // A section ends with six bytes: a 16-bit count of record bytes at s - 6 and a 32-bit link at s
  // - 4. With s = 297 the count sits at 291, so a first section has room for exactly 291 bytes. A
  // continuation loses byte 0 to its marker and can hold 290 at most, which is why the count alone
  // tells the two apart.
  const uint16_t count = U16(b, at + s - 6);
  if (count != db::FileRecord::kFixedLength) {
    // An empty slot also fails the count test; it gets its own wording so that the report does not
    // present it as a damaged record.
    if (AllZero(b, at, s)) return "all zero bytes, no record";
    return "holds " + std::to_string(count) + " record bytes, a first section holds " +
           std::to_string(db::FileRecord::kFixedLength);
  }
  using F = db::FileRecord;
  // Each text begins with a length byte. Only the file name must be there; the other fields may be
  // empty but may not claim more than their capacity.
  const struct {
    size_t offset, capacity;
    const char* name;
    bool required;
  } fields[] = {{F::kFileName, F::kFileNameCapacity, "file name", true},
                {F::kPassword, F::kPasswordCapacity, "password", false},
                {F::kUploader, F::kUploaderCapacity, "uploader", false},
                {F::kDescription, F::kDescriptionCapacity, "description", false},
                {F::kExtraPath, F::kExtraPathCapacity, "extra path", false}};
  for (const auto& f : fields) {
    const uint8_t length = static_cast<uint8_t>(b[at + f.offset]);
    if (length > f.capacity || (f.required && length == 0)) {
      return std::string(f.name) + " of " + std::to_string(length) + " characters";
    }
  }
  for (int j = 0; j < F::kKeywordSlots; ++j) {
    // Keyword slots lie 11 bytes apart, each starting with its length byte. The message counts
    // them from 1, so j = 0 is reported as keyword 1.
    const uint8_t length = static_cast<uint8_t>(b[at + F::kKeywords + 11 * size_t(j)]);
    if (length > F::kKeywordCapacity) {
      return "keyword " + std::to_string(j + 1) + " of " + std::to_string(length) +
             " characters";
    }
  }
  return "";
}

std::string UserRecordFault(const std::string& b, size_t at) {
  using U = db::UserRecord;
  // Only the user name and the security level name decide whether the slot is a record. Overlong
  // lengths in the other texts go through UserTextFaults, which does not cost the record its
  // place.
  const uint8_t name = static_cast<uint8_t>(b[at + U::kUserName]);
  if (name == 0) {
    if (AllZero(b, at, U::kFixedLength)) return "all zero bytes, no record";
    return "no user name";
  }
  if (name > U::kNameCapacity) return "user name of " + std::to_string(name) + " characters";
  const uint8_t level = static_cast<uint8_t>(b[at + U::kSecLevelName]);
  if (level > U::kSecLevelCapacity) {
    return "security level name of " + std::to_string(level) + " characters";
  }
  return "";
}

// The texts of a user record whose length byte runs past the field into the next one. The
// record is kept (its name is whole); the programs would read the next field's bytes.
std::vector<std::string> UserTextFaults(const std::string& b, size_t at) {
  using U = db::UserRecord;
  const struct {
    size_t offset, next;
    const char* name;
  } texts[] = {{U::kDoorSysLine14, U::kDoorSysLine12, "DOOR.SYS line 14 text"},
               {U::kDoorSysLine12, U::kDoorSysLine13, "DOOR.SYS line 12 text"},
               {U::kDoorSysLine13, U::kSecLevelName, "DOOR.SYS line 13 text"},
               {U::kSecondName, U::kDoorSysLine21, "second name"}};
  std::vector<std::string> faults;
  for (const auto& t : texts) {
    // The room is the distance to the next field less the length byte. A field starting 10 bytes
    // before the next one could hold 9 characters, and a length byte of 10 would be reported.
    const size_t length = static_cast<uint8_t>(b[at + t.offset]), room = t.next - t.offset - 1;
    if (length > room) {
      faults.push_back(std::string(t.name) + " of " + std::to_string(length) +
                       " characters, its field holds " + std::to_string(room));
    }
  }
  return faults;
}

// Every live slot judged: whole records are kept, everything else is named with the reason.
// ALLFILES records are put together from their section chains; a continuation section
// belongs to the one record whose chain reaches it, and a record whose chain breaks is not
// whole.
void Judge(const DataImage& d, Database db, const std::vector<int32_t>& live, RecordScan& scan) {
  // Two passes are needed for ALLFILES. The first builds records from the slots that can begin one
  // and notes which sections each whole record owns; the second can then say which remaining slots
  // nobody claimed. `live` comes in ascending order, so where two chains meet in one section, the
  // lower record keeps it.
  const size_t s = static_cast<size_t>(scan.record_length);
  auto at = [&](int32_t n) { return static_cast<size_t>(n) * s; };
  scan.records.clear();
  scan.record_slots.clear();
  scan.dropped.clear();
  if (db == Database::kUsers) {
    // A user record fills one slot, so there is no chain to follow and its slot list has a single
    // entry.
    for (int32_t n : live) {
      const std::string fault = UserRecordFault(d.bytes, at(n));
      if (fault.empty()) {
        scan.records.push_back({n, d.bytes.substr(at(n), s)});
        scan.record_slots.push_back({n});
        for (const std::string& t : UserTextFaults(d.bytes, at(n))) {
          scan.notes.push_back("record " + std::to_string(n) + ": " + t);
        }
      } else {
        scan.dropped.push_back({n, fault});
      }
    }
    return;
  }
  const std::set<int32_t> live_set(live.begin(), live.end());
  std::map<int32_t, int32_t> owner;  // continuation section -> the record it belongs to
  std::map<int32_t, std::string> first_fault;
  for (int32_t n : live) {
    const std::string fault = FileFirstSectionFault(d.bytes, at(n), s);
    if (!fault.empty()) {
      first_fault[n] = fault;
      continue;
    }
    db::FoundRecord record{n, d.bytes.substr(at(n), db::FileRecord::kFixedLength)};
    std::vector<int32_t> sections;
    std::string broken;
    // The link at the end of the section leads on, and 0 ends the chain, which is free for this
    // use because slot 0 belongs to the header. Setting `broken` stops the loop, since `next` does
    // not advance then.
    for (int32_t next = I32(d.bytes, at(n) + s - 4); next != 0 && broken.empty();) {
      const std::string where = "its chain reaches section " + std::to_string(next) + ", ";
      // The count is read only after the slot is known to be live. `next` comes from disk and may
      // be negative or beyond the file, and reading at such a place would leave the buffer.
      const uint16_t used = live_set.count(next) != 0 ? U16(d.bytes, at(next) + s - 6) : 0;
      if (live_set.count(next) == 0) {
        // The order of these tests matters: the first keeps the later ones inside the buffer, and
        // the second catches a chain that returns to its own first slot or to a section already
        // taken.
        broken = where + "which is not a live record slot";
      } else if (next == n || std::find(sections.begin(), sections.end(), next) != sections.end()) {
        broken = where + "a second time (a loop)";
      } else if (owner.count(next) != 0) {
        broken = where + "which belongs to record " + std::to_string(owner[next]);
      } else if (d.bytes[at(next)] != 1 || used < 1 || used > s - 7) {
        // A continuation starts with the byte 1 and carries 1 to s - 7 record bytes: of 297 bytes,
        // one is the marker and six are the trailer, leaving 290. A chain that runs into another
        // record's first section fails here, because its count is 291.
        broken = where + "which is not a continuation section";
      } else {
        sections.push_back(next);
        // The copy starts behind the marker byte and takes just the used bytes, so the record's
        // text joins up without gaps.
        record.bytes.append(d.bytes, at(next) + 1, used);
        next = I32(d.bytes, at(next) + s - 4);
      }
    }
    // Only the first slot is dropped at this point. The sections it had gathered were not entered
    // in `owner`, so the second pass reports them unless another whole record reaches them.
    if (!broken.empty()) {
      scan.dropped.push_back({n, "a record that is not whole: " + broken});
      continue;
    }
    db::FileRecord f;
    std::copy_n(record.bytes.begin(), std::min(record.bytes.size(), f.bytes.size()),
                f.bytes.begin());
    // A disagreement about the attached text is a note and no reason to drop the record; the bytes
    // kept are those the chain holds.
    if (record.bytes.size() != f.StoredLength()) {
      scan.notes.push_back("record " + std::to_string(n) + " says " +
                           std::to_string(f.AttachLength()) + " bytes of attached text; its " +
                           "chain holds " +
                           std::to_string(record.bytes.size() - db::FileRecord::kFixedLength));
    }
    // Ownership is entered only now that the whole chain has held. Doing it while walking would
    // let a record that later breaks keep its sections from a good one.
    for (int32_t c : sections) owner[c] = n;
    scan.records.push_back(std::move(record));
    // With the first slot put in front, the list has the slots in chain order, which need not be
    // ascending.
    sections.insert(sections.begin(), n);
    scan.record_slots.push_back(std::move(sections));
  }
  for (int32_t n : live) {
    auto fault = first_fault.find(n);
    // Slots without an entry in first_fault were settled in the first pass, as a kept record or as
    // a broken one. Slots with an owner are part of a kept record although they could not begin
    // one.
    if (fault == first_fault.end() || owner.count(n) != 0) continue;
    const uint16_t used = U16(d.bytes, at(n) + s - 6);
    // The same test as in the chain walk, used here to word the reason: a stray continuation
    // section is named as such, and other slots keep the fault found in the first pass.
    const bool continuation = d.bytes[at(n)] == 1 && used >= 1 && used <= s - 7;
    scan.dropped.push_back(
        {n, continuation ? "a continuation section that no whole record reaches"
                         : fault->second});
  }
  // The two passes append in their own order. PlanDataRepair takes the slots as they stand here,
  // and the new free links are laid in that order, so they have to be ascending.
  std::sort(scan.dropped.begin(), scan.dropped.end(),
            [](const DroppedSlot& x, const DroppedSlot& y) { return x.slot < y.slot; });
}

// Whole record slots the file holds behind slot 0 when its records are `length` long.
int32_t WholeSlots(uint64_t size, int32_t length) {
  // One is taken off for the header's slot. A file of 3000 bytes with records of 870 has 3 whole
  // slots, so the answer is 2; the remaining 390 bytes are not counted. The length must be above
  // zero.
  const uint64_t n = size / uint64_t(length);
  return n == 0 ? 0 : static_cast<int32_t>(std::min<uint64_t>(n - 1, INT32_MAX));
}

// Slots that read as user records when records are `length` long: the name and security
// level fit. Cheap, since it runs once for every length ALLUSERS can have.
int32_t UserSlotsAt(const std::string& b, int32_t length) {
  using U = db::UserRecord;
  // The length must be one that LengthFits accepts: both fields tested lie in the fixed part, so
  // they are inside the buffer for each whole slot. Free slots are counted or not by the same
  // test, as the free chain is not consulted here.
  const int32_t slots = WholeSlots(b.size(), length);
  int32_t count = 0;
  for (int32_t n = 1; n <= slots; ++n) {
    const size_t at = size_t(n) * size_t(length);
    const uint8_t name = static_cast<uint8_t>(b[at + U::kUserName]);
    // The comparison adds 1 when both lengths fit and 0 otherwise.
    count += name >= 1 && name <= U::kNameCapacity &&
             static_cast<uint8_t>(b[at + U::kSecLevelName]) <= U::kSecLevelCapacity;
  }
  return count;
}

// The record length the slots are read with: the sysop's, ALLFILES' own, or for ALLUSERS
// the one of the form 870 + 4 x N under which the most slots read as user records (the
// header's when it does as well as any).
bool ChooseRecordLength(const DataImage& d, Database db, int32_t given, RecordScan& scan,
                        std::string& error) {
  // The choice goes from the surest source down: a length given by the caller, the fixed ALLFILES
  // length, the header's length if the slots bear it out, and last a trial of each length ALLUSERS
  // can have.
  const std::string says = "the data header says " + std::to_string(d.record_length);
  auto take = [&](int32_t length, bool trusted, const std::string& why) {
    scan.record_length = length;
    // This compares with the header and does not depend on `trusted`. A given length that differs
    // from the header's therefore also sets it, and ReadRecordsOf looks at given_length to tell
    // the two cases apart.
    scan.length_derived = length != d.record_length;
    (trusted ? scan.trusted : scan.derived)
        .push_back("record length " + std::to_string(length) + why);
  };
  // Zero stands for no length given.
  if (given != 0) {
    if (!LengthFits(db, given)) {
      error = "record length " + std::to_string(given) + " does not fit " + DatabaseName(db) +
              (db == Database::kUsers ? " (870 + 4 x N, N from 0 to 1000)" : " (297)");
      return false;
    }
    take(given, given == d.record_length,
         given == d.record_length ? " (the data header's, as given)" : ", as given (" + says + ")");
    return true;
  }
  if (db == Database::kFiles) {
    if (d.record_length == db::kFileSectionLength) {
      take(d.record_length, true, " (the data header's)");
    } else {
      take(db::kFileSectionLength, false, ", ALLFILES' section length (" + says + ")");
    }
    return true;
  }
  const bool fits = LengthFits(db, d.record_length);
  // The header's length is tried only if it fits the form, which also keeps a zero or negative
  // length out of the division in WholeSlots. The -1 marks it as not tried.
  const int32_t header_count = fits ? UserSlotsAt(d.bytes, d.record_length) : -1;
  // When each whole slot reads as a user record there is nothing to search for. A store with no
  // slots also ends here, as 0 equals 0.
  if (fits && header_count == WholeSlots(d.bytes.size(), d.record_length)) {
    take(d.record_length, true, " (the data header's)");
    return true;
  }
  int32_t best = -1, best_count = -1, ties = 0;
  for (uint32_t n = 0; n <= db::UserRecord::kMaxExtensionCount; ++n) {
    const int32_t length = static_cast<int32_t>(db::UserRecord::Length(static_cast<uint16_t>(n)));
    // The header's own length was counted above and is not scanned a second time. A length equal
    // to it has the valid form, so header_count is a real count here and not -1.
    const int32_t count = length == d.record_length ? header_count : UserSlotsAt(d.bytes, length);
    // A better count starts the tally again at 1, an equal one adds to it. Counts of 3, 8, 8, 5
    // leave the first length with 8 as `best` and ties at 2.
    if (count > best_count) {
      best = length;
      best_count = count;
      ties = 1;
    } else if (count == best_count) {
      ++ties;
    }
  }
  // The header wins a tie, so this must come before the test for ambiguity. It also accepts a
  // fitting header length when no slot reads under any length, for instance when none holds a user
  // name.
  if (fits && header_count == best_count) {
    take(d.record_length, true, " (the data header's)");
    return true;
  }
  // Without the header to decide, a tie is refused and not settled by taking the shortest length:
  // a wrong length would make the rebuild drop and relink slots at the wrong offsets.
  if (best_count <= 0 || ties > 1) {
    error = best_count <= 0
                ? "no slot reads as a user record with any ALLUSERS record length"
                : "the slots read as user records equally well with more than one record length";
    error += " (" + says + "); give the length with --record-length";
    return false;
  }
  take(best, false,
       " worked out from the slots: " + std::to_string(best_count) + " of them read as user "
       "records (" + says + (fits ? ", under which " + std::to_string(header_count) + " do" : "") +
       ")");
  return true;
}

// The free slots when the header's chain cannot be followed. A slot is free when its
// first four bytes are a chain link that leads, through free slots only, to the chain's
// end (-1) or beyond the end of a cut file, and no record holds it: a user record or an
// ALLFILES first section whose status is 0 (records in use have 0 there), with the
// sections its chain reaches.
std::vector<int32_t> FreeSlotsByContents(const DataImage& d, Database db, int32_t slots,
                                         int32_t beyond, int32_t length) {
  // First the slots that records hold are marked in `held`; then each remaining slot's link is
  // followed to see where it ends. The marking must come first, because a record's bytes can look
  // like a link.
  const size_t s = size_t(length);
  auto link = [&](int32_t n) { return I32(d.bytes, size_t(n) * s); };
  std::vector<uint8_t> held(size_t(slots) + 1, 0);
  for (int32_t n = 1; n <= slots; ++n) {
    // A nonzero value here is a link, or else a continuation section, which gets marked only
    // through its record below. For ALLUSERS a zero is enough to count the slot as held, so an
    // all-zero slot is not called free and Judge reports it.
    if (link(n) != 0) continue;
    if (db == Database::kUsers) {
      held[size_t(n)] = 1;
      continue;
    }
    if (!FileFirstSectionFault(d.bytes, size_t(n) * s, s).empty()) continue;
    held[size_t(n)] = 1;
    // A continuation section starts with the byte 1, so 01 00 00 00 would pass as a link to slot
    // 1; marking it through its record prevents that. The range test comes before each access, and
    // the held test with the hop count ends a chain that loops.
    for (int32_t c = I32(d.bytes, size_t(n) * s + s - 4), hops = 0;
         c >= 1 && c <= slots && held[size_t(c)] == 0 && hops < slots; ++hops) {
      const uint16_t used = U16(d.bytes, size_t(c) * s + s - 6);
      if (d.bytes[size_t(c) * s] != 1 || used < 1 || used > s - 7) break;
      held[size_t(c)] = 1;
      c = I32(d.bytes, size_t(c) * s + s - 4);
    }
  }
  // 0 unknown, 1 on the way, 2 free, 3 not free
  std::vector<uint8_t> state(size_t(slots) + 1, 0);
  std::vector<int32_t> path;
  for (int32_t n = 1; n <= slots; ++n) {
    // Slots settled on an earlier walk are skipped, and a walk that meets one takes over its
    // result, so no slot is put on a path twice.
    if (state[size_t(n)] != 0) continue;
    path.clear();
    int32_t at = n;
    // Not free is the assumption, and the two breaks that set 2 are the ways to prove otherwise.
    // With links 5 to 7 and 7 to -1, the walk from 5 frees both; with 5 to 7 and 7 to 5 it meets
    // state 1 and neither is free.
    uint8_t result = 3;
    for (;;) {
      if (held[size_t(at)] != 0) break;
      state[size_t(at)] = 1;
      path.push_back(at);
      const int32_t next = link(at);
      // `beyond` is larger than `slots` only when the header counts more records than the file
      // holds. With 100 slots in the file and 120 in the header, a link to 110 is taken as leading
      // into the part cut off.
      if (next == -1 || (next > slots && next <= beyond)) {
        result = 2;
        break;
      }
      // A link of 0 is refused here, as are links outside the file, links back into this path and
      // links to a slot known not to be free.
      if (next < 1 || next > slots || state[size_t(next)] == 1 || state[size_t(next)] == 3) break;
      if (state[size_t(next)] == 2) {
        result = 2;
        break;
      }
      at = next;
    }
    // The slots on a path share one fate, because each leads to the same end.
    for (int32_t p : path) state[size_t(p)] = result;
  }
  std::vector<int32_t> free;
  for (int32_t n = 1; n <= slots; ++n) {
    if (state[size_t(n)] == 2) free.push_back(n);
  }
  return free;
}

bool ReadRecordsOf(const std::string& dat, Database db, DataImage& d, bool beyond_header,
                   RecordScan& scan, std::string& error, int32_t given_length = 0) {
  if (db == Database::kNone) {
    error = "not an ALLUSERS or ALLFILES store";
    return false;
  }
  // Each step rests on the one before: the record length gives the slot count, the slot count
  // bounds the free chain, and the slots not on the free chain are the live ones Judge looks at.
  // What agreed with the header goes to scan.trusted, what had to be worked out to scan.derived.
  if (!LoadData(dat, d, error)) return false;
  // A key count that is not the database's is taken for damage only when the slots then
  // read as its records (below): a store of another layout is not rebuilt as this one.
  const bool keys_derived = d.key_count != LayoutOf(db).count;
  if (keys_derived) {
    scan.derived.push_back("key count " + std::to_string(LayoutOf(db).count) + ", " +
                           DatabaseName(db) + "'s (the data header says " +
                           std::to_string(d.key_count) + ")");
  } else {
    scan.trusted.push_back("key count " + std::to_string(d.key_count) + " (the data header's)");
  }
  if (!ChooseRecordLength(d, db, given_length, scan, error)) return false;
  const int32_t L = scan.record_length;
  const int32_t whole = WholeSlots(d.bytes.size(), L);
  const int32_t H = d.highest;
  scan.header_highest = H;
  // Equality means header and file length confirm each other. A header that counts more than the
  // file holds is reported in both modes; one that counts less is mentioned only when the caller
  // wants the slots behind it.
  if (H == whole) {
    scan.trusted.push_back("highest record " + std::to_string(H) +
                           " (the data header's; the file's length agrees)");
  } else if (H > whole || H < 0) {
    scan.derived.push_back("highest record " + std::to_string(whole) + ": the data file ends "
                           "after slot " + std::to_string(whole) + " (the data header says " +
                           std::to_string(H) + ")");
  } else if (beyond_header) {
    scan.derived.push_back("highest record " + std::to_string(whole) + ": the data file holds " +
                           std::to_string(whole - H) + " whole slot" +
                           (whole - H == 1 ? "" : "s") + " behind the data header's " +
                           std::to_string(H));
  }
  // Checks and dumps stay within the header's count, while a rebuild or salvage reads up to the
  // end of the file. The clamp keeps a count of 120 in a file of 100 slots at 100, and a negative
  // one at 0.
  scan.slots = beyond_header ? whole : std::clamp(H, 0, whole);
  // What is left behind the last whole slot: 3000 bytes with records of 870 leave 390. A file
  // shorter than one record has no partial slot, since those bytes are the header's.
  const uint64_t partial = d.bytes.size() >= uint64_t(L) ? d.bytes.size() % uint64_t(L) : 0;
  scan.partial_bytes = beyond_header ? partial : 0;

  // The header's chain, followed within the file.
  const int32_t beyond = std::max(H, whole);  // links past a cut end may be true ones
  std::vector<int32_t> chain;
  std::vector<uint8_t> on(size_t(whole) + 1, 0);
  std::string broken;
  // Each slot followed is marked in `on`, so the walk takes at most `whole` steps before it ends
  // or is found to loop. The range tests stand before the read of the next link, which would
  // otherwise leave the buffer.
  for (int32_t n = d.free_head; n != -1;) {
    if (n >= 1 && n <= whole && on[size_t(n)] != 0) {
      broken = "it loops at slot " + std::to_string(n);
    } else if (n > whole && n <= beyond) {
      broken = "it runs on to slot " + std::to_string(n) + ", beyond the end of the file";
    } else if (n < 1 || n > whole) {
      broken = "it names slot " + std::to_string(n) + ", outside the file";
    }
    if (!broken.empty()) break;
    on[size_t(n)] = 1;
    chain.push_back(n);
    n = I32(d.bytes, size_t(n) * size_t(L));
  }
  // A chain that ends properly but has another length than the header's free count is not believed
  // either. An empty chain, head -1, needs a count of 0.
  if (broken.empty() && int64_t(chain.size()) != int64_t(d.free_count)) {
    broken = "it holds " + std::to_string(chain.size()) + " slots, the free count says " +
             std::to_string(d.free_count);
  }
  const std::string header_chain = "head " + std::to_string(d.free_head) + ", count " +
                                   std::to_string(d.free_count);
  if (broken.empty()) {
    scan.free = std::move(chain);
    scan.trusted.push_back("free chain: " + header_chain + " (the data header's)");
  } else {
    scan.chain_derived = true;
    // The whole file is searched and not just scan.slots, because the chain may lead through slots
    // behind the header's highest record.
    scan.free = FreeSlotsByContents(d, db, whole, beyond, L);
    scan.derived.push_back(
        "free chain worked out from the slots: " + std::to_string(scan.free.size()) +
        " free slot" + (scan.free.size() == 1 ? "" : "s") + " (the data header's chain, " +
        header_chain + ", " + broken + ")");
  }
  std::vector<uint8_t> free(size_t(whole) + 1, 0);
  for (int32_t n : scan.free) free[size_t(n)] = 1;
  std::vector<int32_t> live;
  // Whatever the free chain does not hold is taken as live and must prove itself in Judge.
  for (int32_t n = 1; n <= scan.slots; ++n) {
    if (free[size_t(n)] == 0) live.push_back(n);
  }
  Judge(d, db, live, scan);
  // A layout worked out instead of the header's must read most slots as records or free
  // slots: otherwise it is a guess (or another store), and a rebuild with it would free
  // the slots it misread.
  if ((scan.length_derived && given_length == 0) || keys_derived) {
    size_t held = scan.free.size();
    for (const auto& slots : scan.record_slots) held += slots.size();
    // Half is enough: of 100 slots, 50 that are sections of whole records or free pass and 49 do
    // not. A file without slots passes too.
    if (held * 2 < size_t(whole)) {
      error = "read as " + std::string(DatabaseName(db)) + " (" +
              std::to_string(LayoutOf(db).count) + " keys, record length " + std::to_string(L) +
              ") only " + std::to_string(held) + " of the file's " + std::to_string(whole) +
              " slots are records or free slots, and the data header says " +
              std::to_string(d.key_count) + " keys, record length " +
              std::to_string(d.record_length) + ": another store, or give the record length "
              "with --record-length";
      return false;
    }
  }
  return true;
}

// A store name can have separate data and index parts. The data file and the shared-access file
// follow the data part, the index follows the index part, so the three paths need not share a
// directory.
std::string DataPath(const std::string& name) {
  return store::ForceExtension(store::SplitStoreName(name).data, "DAT");
}
std::string IndexPath(const std::string& name) {
  return store::ForceExtension(store::SplitStoreName(name).index, "IX");
}
std::string SharedPath(const std::string& name) {
  return store::ForceExtension(store::SplitStoreName(name).data, "DIA");
}

template <class Record>
Record RecordOf(const std::string& bytes) {
  // Copies no more than the record type holds and no more than was found, so neither a short nor a
  // long record runs over.
  Record r;
  std::copy_n(bytes.begin(), std::min(bytes.size(), r.bytes.size()), r.bytes.begin());
  return r;
}

void PrintUser(FILE* out, const db::FoundRecord& found) {
  const db::UserRecord u = RecordOf<db::UserRecord>(found.bytes);
  std::fprintf(out, "record %d: user %s\n", found.number, Quoted(u.UserName()).c_str());
  std::fprintf(out, "  SecLevelName %s  SecondName %s  IndexedNumber %u\n",
               Quoted(u.SecLevelName()).c_str(), Quoted(u.SecondName()).c_str(),
               u.IndexedNumber());
  std::fprintf(out, "  UserFlags 0x%04X%s  MinutesLeft %u  LastCallDate %s\n", u.UserFlags(),
               u.AnsiColour() ? " (ANSI colour)" : "", u.MinutesLeft(),
               DateText(u.LastCallDate()).c_str());
  std::fprintf(out, "  UploadCount %u  UploadKb %d  DownloadCountA %u  DownloadCountB %d  "
               "DownloadKbA %d  DownloadKbB %d\n",
               u.UploadCount(), u.UploadKb(), u.DownloadCountA(), u.DownloadCountB(),
               u.DownloadKbA(), u.DownloadKbB());
  std::fprintf(out, "  DOOR.SYS lines 12 %s, 13 %s, 14 %s, 16 %u, 21 %u\n",
               Quoted(u.DoorSysLine12()).c_str(), Quoted(u.DoorSysLine13()).c_str(),
               Quoted(u.DoorSysLine14()).c_str(), u.DoorSysLine16(), u.DoorSysLine21());
  // The guard keeps the unsigned subtraction from wrapping when the record is no longer than its
  // fixed part.
  const size_t extension = found.bytes.size() > db::UserRecord::kExtension
                               ? found.bytes.size() - db::UserRecord::kExtension
                               : 0;
  std::fprintf(out, "  Extension %zu bytes\n", extension);
  for (int n = 1; n <= db::kUserKeyCount; ++n) {
    // The keys are worked out from the record and not read from the index, so the dump shows what
    // the index should hold. An empty key means this record has no entry under that number.
    const std::string key = db::UserKey(u, n);
    std::fprintf(out, "  key %d %s\n", n, key.empty() ? "(none)" : Hex(key).c_str());
  }
}

void PrintFile(FILE* out, const db::FoundRecord& found) {
  const db::FileRecord f = RecordOf<db::FileRecord>(found.bytes);
  std::fprintf(out, "record %d: file %s  area %u  %zu bytes stored\n", found.number,
               Quoted(f.FileName()).c_str(), f.Area(), found.bytes.size());
  std::fprintf(out, "  Size %d  FileDate %s  FileTime %s\n", f.Size(),
               DateText(f.FileDate()).c_str(), TimeText(f.FileTime()).c_str());
  std::fprintf(out, "  Uploader %s  Description %s\n", Quoted(f.Uploader()).c_str(),
               Quoted(f.Description()).c_str());
  std::fprintf(out, "  Password %s  Flags 0x%04X%s%s  Downloads %u\n",
               Quoted(f.Password()).c_str(), f.Flags(),
               f.HasPassword() ? " (password)" : "",
               (f.Flags() & db::FileRecord::kScanRejected) != 0 ? " (scan rejected)" : "",
               f.Downloads());
  std::fprintf(out, "  LastDate %s  LastTime %s  Status %u\n", DateText(f.LastDate()).c_str(),
               TimeText(f.LastTime()).c_str(), f.Status());
  std::string keywords;
  for (int j = 1; j <= db::FileRecord::kKeywordSlots; ++j) {
    keywords += (j > 1 ? " " : "") + Quoted(f.Keyword(j));
  }
  std::fprintf(out, "  Keywords %s\n", keywords.c_str());
  std::fprintf(out, "  ExtraPath %s\n", Quoted(f.ExtraPath()).c_str());
  const size_t fixed = db::FileRecord::kFixedLength;
  const std::string attach = found.bytes.size() > fixed ? found.bytes.substr(fixed) : "";
  std::fprintf(out, "  AttachLength %u  Attach %s\n", f.AttachLength(), Quoted(attach).c_str());
  if (f.AttachLength() != attach.size()) {
    std::fprintf(out, "  (AttachLength does not match the %zu bytes stored after the fixed "
                 "part)\n", attach.size());
  }
  // Keys 1 to 5 have at most one value per record. The keyword key can have several, so its values
  // are picked below from the full key plan of a new file.
  for (int n = 1; n <= 5; ++n) {
    const std::string key = db::FileKey(f, n);
    std::fprintf(out, "  key %d %s\n", n, key.empty() ? "(none)" : Hex(key).c_str());
  }
  for (const db::KeyChange& c : db::PlanNewFileKeys(f).add) {
    if (c.key == db::kKeywordKey) {
      std::fprintf(out, "  key 6 %s %s\n", Hex(c.value).c_str(), Quoted(c.keyword).c_str());
    }
  }
}

// The shared-access file held under a lock that excludes every node: the gate, every
// node's slot and so the write lock and every read.
class StoreExclusion {
 public:
  // The calls go Take, PostEverythingChanged, Keep, Release. A caller that returns early leaves
  // the clean-up to this destructor, which also deletes a shared-access file made by Take as long
  // as Keep was not called.
  ~StoreExclusion() { Release(); }

  bool Take(const std::string& path, int key_count, std::string& error) {
    path_ = path;
    // Bytes per node slot, growing by one with every 8 keys: 6 keys give 7 / 8 + 1 = 1 byte, 7
    // keys give 2. With 6 keys the locked range is 3 + 1 x 251 = 254 bytes, which covers the
    // largest number of node slots even if the file is shorter.
    const uint32_t slot = static_cast<uint32_t>((key_count + 1) / 8 + 1);
    length_ = 3 + slot * kMostNodes;
    uint16_t e = dos::kOk;
    if (!dos::FileExists(path)) {
      // Made here so that a program opening the store meanwhile meets the lock: no journal
      // and an empty slot for every node of any network type. Made only if still missing:
      // a node that made it a moment earlier keeps its file.
      e = dos::CreateNew(path, 0, handle_);
      // Set only when this call made the file. If another node was faster, its file is opened
      // instead and must not be deleted or overwritten here.
      created_ = e == dos::kOk;
      if (e == dos::kFileExists) e = dos::Open(path, dos::kReadWrite | dos::kDenyNone, handle_);
      std::string fresh(length_, '\0');
      // The low byte comes first: 2000 is 0x07D0, so offset 1 gets D0 and offset 2 gets 07.
      fresh[1] = static_cast<char>(kNoJournal & 0xFF);
      fresh[2] = static_cast<char>(kNoJournal >> 8);
      if (created_ && !WriteAll(handle_, path, 0, fresh, error)) {
        dos::Close(handle_);
        handle_ = dos::kNoHandle;
        return false;
      }
    } else {
      e = dos::Open(path, dos::kReadWrite | dos::kDenyNone, handle_);
    }
    if (e != dos::kOk) {
      handle_ = dos::kNoHandle;
      error = DosText("open", path, e);
      return false;
    }
    e = dos::Lock(handle_, 0, length_);
    if (e != dos::kOk) {
      error = "the database is in use (" + path + " is locked); try again when no node "
              "is using it";
      dos::Close(handle_);
      handle_ = dos::kNoHandle;
      return false;
    }
    locked_ = true;
    std::string head(3, '\0');
    uint16_t done = 0;
    e = dos::ReadAt(handle_, 0, head.data(), 3, done);
    if (e != dos::kOk) {  // unread, a pending journal would go unnoticed
      error = DosText("read", path, e);
      return false;
    }
    // With the word at 2000 no journal waits. Any other value stops the rebuild, since the records
    // on disk would lack the changes still in the journal. From here on a failure leaves the lock
    // held until Release.
    if (done == 3 && U16(head, 1) != kNoJournal) {
      error = "a journal is pending in " + path +
              ": open the database once with any program so that it is replayed, then "
              "rebuild";
      return false;
    }
    return true;
  }

  // Every node reloads every header and page before its next read.
  bool PostEverythingChanged(std::string& error) {
    // Without an open file there are no node slots to tell.
    if (handle_ == dos::kNoHandle) return true;
    uint32_t length = 0;
    uint16_t e = dos::FileLength(handle_, length);
    if (e != dos::kOk) {
      error = DosText("read", path_, e);
      return false;
    }
    if (length <= 3) return true;
    // Sets each bit behind the three-byte head, which holds the journal word and stays as it is.
    // The actual file length is used and not length_, so the file does not grow.
    if (!WriteAll(handle_, path_, 3, std::string(length - 3, '\xFF'), error)) return false;
    e = dos::Commit(handle_);
    if (e != dos::kOk) {
      error = DosText("flush", path_, e);
      return false;
    }
    return true;
  }

  // The shared-access file made here stays (the rebuild went through).
  void Keep() { created_ = false; }

  void Release() {
    // Makes a second call harmless: RebuildIndexes releases by hand and the destructor runs
    // afterwards.
    if (handle_ == dos::kNoHandle) return;
    // A refused rebuild leaves nothing behind: the file it made goes while still locked,
    // so that a node opening it meanwhile meets the lock and tries again.
    if (created_) dos::Delete(path_);
    if (locked_) dos::Unlock(handle_, 0, length_);
    locked_ = false;
    dos::Close(handle_);
    handle_ = dos::kNoHandle;
    created_ = false;
  }

 private:
  std::string path_;
  dos::Handle handle_ = dos::kNoHandle;
  uint32_t length_ = 0;
  bool locked_ = false;
  bool created_ = false;
};

// Reads the engine's shared status, so it must be called before another store call can replace it.
// BuildIndex therefore takes the text first and cleans up after.
std::string StoreError(const std::string& what) {
  const std::string detail = store::ErrorDetailText();
  return what + " failed with store error " + std::to_string(store::StoreStatus.error) +
         (detail.empty() ? "" : "; " + detail);
}

void DeleteStoreFiles(const std::string& base) {
  for (const char* ext : {"DAT", "IX", "DIA"}) dos::Delete(store::ForceExtension(base, ext));
}

// Builds the index in a scratch store beside the real one and answers the index file's
// bytes. The scratch data file holds no records: key entries name records by number only.
bool BuildIndex(const std::string& scratch, int32_t record_length, const db::KeyLayout& layout,
                const std::vector<std::vector<store::KeyEntry>>& keys, const Progress& progress,
                std::string& index, std::string& error) {
  // Files of a run that was killed may still lie under the scratch name and would be in the way of
  // StoreCreate.
  DeleteStoreFiles(scratch);
  store::StoreEngineStart();
  store::AllocPageBuffer(kCacheReserve);
  if (!store::StoreStatus.ok) {
    error = StoreError("making the page cache");
    return false;
  }
  store::StoreHandle h = nullptr;
  store::StoreCreate(h, scratch, record_length, layout.count, layout.keys);
  if (!store::StoreStatus.ok) {
    error = StoreError("creating the scratch store " + scratch);
    store::ReleasePageBuffer();
    DeleteStoreFiles(scratch);
    return false;
  }
  int64_t total = 0, done = 0;
  for (const auto& entries : keys) total += static_cast<int64_t>(entries.size());
  // Progress is reported about a hundred times at most for large totals: 50000 entries report
  // every 500th. The minimum of 1 keeps the remainder below from dividing by zero when there are
  // few entries.
  const int64_t step = std::max<int64_t>(1, total / 100);
  // The lock is held across all additions and given back once at the end. A failure on the way
  // skips the rest through `ok`, but the store is still closed and its files deleted.
  store::StoreLock(h);
  bool ok = store::StoreStatus.ok;
  if (!ok) error = StoreError("locking the scratch store");
  for (size_t k = 0; ok && k < keys.size(); ++k) {
    const std::string phase = "key " + std::to_string(k + 1) + " of " + std::to_string(keys.size());
    for (const store::KeyEntry& e : keys[k]) {
      // Keys are numbered from 1 in the store and from 0 in the list.
      store::AddKey(h, static_cast<int16_t>(k + 1), e.record, e.key);
      if (!store::StoreStatus.ok) {
        error = StoreError("adding an entry of key " + std::to_string(k + 1));
        ok = false;
        break;
      }
      if (++done % step == 0 && progress) progress(phase, done, total);
    }
  }
  if (ok) {
    store::StoreUnlock(h);
    if (!store::StoreStatus.ok) {
      error = StoreError("writing the scratch index");
      ok = false;
    }
  }
  store::StoreClose(h);
  // The status of the close counts only if nothing failed earlier, so the first error is the one
  // reported.
  if (ok && !store::StoreStatus.ok) {
    error = StoreError("closing the scratch store");
    ok = false;
  }
  store::ReleasePageBuffer();
  // The index is read only after the store is closed, and before the scratch files are deleted. It
  // is the one thing kept from the scratch store.
  if (ok) ok = ReadWhole(store::ForceExtension(scratch, "IX"), index, error);
  DeleteStoreFiles(scratch);
  if (ok && progress) progress("index built", total, total);
  return ok;
}

// The reverse of I32: 298 becomes 2A 01 00 00 and -1 becomes FF FF FF FF. The unsigned cast makes
// the shift of a negative number well defined.
std::string Le32Text(int32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[size_t(i)] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
  return b;
}

bool WriteMark(dos::Handle data, const std::string& path, uint8_t mark, std::string& error) {
  uint16_t done = 0;
  uint16_t e = dos::WriteAt(data, kMarkOffset, &mark, 1, done);
  // The commit puts the mark on disk before the caller goes on. InstallRepair depends on that
  // order: set before the first change, cleared after the last.
  if (e == dos::kOk && done == 1) e = dos::Commit(data);
  if (e != dos::kOk || done != 1) {
    error = e != dos::kOk ? DosText("write", path, e) : "disk full writing " + path;
    return false;
  }
  return true;
}

// What the repair writes into the data file besides the mark: the links of the slots it
// frees (put in front of the old free chain, whose links stay as they are) and the header.
struct DataRepair {
  std::vector<int32_t> freed;
  int32_t old_head = -1;
  std::string header;  // 21 bytes, written with the mark set
  uint64_t length = 0;  // the file is cut here when a partial slot ends it
  int32_t record_length = 0;
};

DataRepair PlanDataRepair(const DataImage& d, const RecordScan& scan, Database db) {
  // Say the old chain has head 9 and count 2 and slots 4 and 7 are dropped: the new head is 4, the
  // links run 4 to 7 to 9, and the count is 4. With nothing dropped and a sound chain, head and
  // count stay as they were.
  DataRepair r;
  r.record_length = scan.record_length;
  for (const DroppedSlot& x : scan.dropped) r.freed.push_back(x.slot);
  int32_t count = d.free_count + static_cast<int32_t>(r.freed.size());
  r.old_head = d.free_head;
  if (scan.chain_derived) {
    // The chain is laid anew through every free slot, in slot order.
    r.freed.insert(r.freed.end(), scan.free.begin(), scan.free.end());
    // Dropped and free slots interleave. Dropped 3 and 8 with free slot 5 give the chain 3, 5, 8,
    // which ends at -1 because the old head is not used.
    std::sort(r.freed.begin(), r.freed.end());
    r.freed.erase(std::unique(r.freed.begin(), r.freed.end()), r.freed.end());
    r.old_head = -1;
    count = static_cast<int32_t>(r.freed.size());
  }
  const int32_t head = r.freed.empty() ? r.old_head : r.freed.front();
  // Five words and the mark byte make the 21 bytes of the header. The mark is 1 here, so writing
  // the header does not clear it early; the last step of InstallRepair does that.
  r.header = Le32Text(head) + Le32Text(count) + Le32Text(scan.slots) +
             Le32Text(scan.record_length) + Le32Text(LayoutOf(db).count) + std::string(1, '\1');
  // The header's slot counts too: 2 slots of 870 bytes make a file of 2610.
  r.length = (static_cast<uint64_t>(scan.slots) + 1) * static_cast<uint64_t>(scan.record_length);
  return r;
}

// Replaces the index file's contents in place (a program holding the store open keeps its
// handle and reads the new index), then frees the dropped slots and writes the data
// header, with the ModifiedMark set until all of it is on disk. Every step can be repeated:
// records are never written, so a rebuild run again after a kill finds the same records.
bool InstallRepair(const std::string& name, const std::string& index, const DataRepair& repair,
                   std::string& error) {
  const std::string dat = DataPath(name), ix = IndexPath(name);
  dos::Handle data = dos::kNoHandle;
  uint16_t e = dos::Open(dat, dos::kReadWrite | dos::kDenyNone, data);
  if (e != dos::kOk) {
    error = DosText("open", dat, e);
    return false;
  }
  // Comes before any other change, so a rebuild that stops halfway leaves the mark set. On a
  // failure below nothing clears it.
  bool ok = WriteMark(data, dat, 1, error);
  dos::Handle idx = dos::kNoHandle;
  if (ok) {
    e = dos::FileExists(ix) ? dos::Open(ix, dos::kReadWrite | dos::kDenyNone, idx)
                            : dos::Create(ix, 0, idx);
    if (e != dos::kOk) {
      error = DosText("open", ix, e);
      ok = false;
    }
  }
  if (ok) {
    ok = WriteAll(idx, ix, 0, index, error);
    uint16_t done = 0;
    // In DOS a write of zero bytes sets the file's end at that offset. This removes the tail of an
    // old index that was longer than the new one.
    if (ok) e = dos::WriteAt(idx, static_cast<uint32_t>(index.size()), nullptr, 0, done);
    if (ok && e == dos::kOk) e = dos::Commit(idx);
    if (ok && e != dos::kOk) {
      error = DosText("write", ix, e);
      ok = false;
    }
  }
  if (idx != dos::kNoHandle) dos::Close(idx);
  // The freed slots are linked in slot order, the last one to the old chain's head. The
  // links are written from the last one back, so that a rebuild killed among them leaves
  // a chain whose new part ends where it should and whose old links lead into it, never a
  // loop that would make the next run read free slots as records.
  const uint64_t L = static_cast<uint64_t>(repair.record_length);
  for (size_t i = repair.freed.size(); ok && i-- > 0;) {
    // For freed slots 4 and 7 and an old head of 9, the first round writes 9 into slot 7 and the
    // second writes 7 into slot 4.
    const int32_t next = i + 1 < repair.freed.size() ? repair.freed[i + 1] : repair.old_head;
    ok = WriteAll(data, dat, static_cast<uint32_t>(uint64_t(repair.freed[i]) * L),
                  Le32Text(next), error);
  }
  uint32_t length = 0;
  // The cut is made only when the file is longer than wanted, because a zero-byte write beyond the
  // end would lengthen it.
  if (ok && (e = dos::FileLength(data, length)) == dos::kOk && length > repair.length) {
    uint16_t done = 0;
    e = dos::WriteAt(data, static_cast<uint32_t>(repair.length), nullptr, 0, done);
  }
  // The links reach the disk before the header that leads to them is written.
  if (ok && e == dos::kOk) e = dos::Commit(data);
  if (ok && e != dos::kOk) {
    error = DosText("write", dat, e);
    ok = false;
  }
  if (ok) ok = WriteAll(data, dat, 0, repair.header, error);
  if (ok && (e = dos::Commit(data)) != dos::kOk) {
    error = DosText("write", dat, e);
    ok = false;
  }
  // Clearing the mark is the last write, after the header has been committed. It is reached only
  // if each earlier step went well.
  if (ok) ok = WriteMark(data, dat, 0, error);
  dos::Close(data);
  return ok;
}

// A unique key takes the entry of the lowest record number; the others stay unindexed
// under that key (their records are kept) and are named.
void KeepFirstOfUnique(Database db, std::vector<std::vector<store::KeyEntry>>& keys,
                       std::vector<std::string>& notes) {
  const db::KeyLayout& layout = LayoutOf(db);
  for (size_t k = 0; k < keys.size(); ++k) {
    if (layout.keys[k].duplicates != 0) continue;
    std::vector<store::KeyEntry> kept;
    kept.reserve(keys[k].size());
    for (store::KeyEntry& e : keys[k]) {
      // Looking at the last kept entry is enough because equal keys stand next to each other with
      // the lower record first, the order CheckKeys also relies on. Records 3 and 8 under one key
      // leave 3 in the index and a note about 8.
      if (!kept.empty() && kept.back().key == e.key) {
        notes.push_back("key " + std::to_string(k + 1) + ": record " + std::to_string(e.record) +
                        " is not indexed under " + Hex(e.key) + ", which record " +
                        std::to_string(kept.back().record) + " holds");
        continue;
      }
      kept.push_back(std::move(e));
    }
    keys[k] = std::move(kept);
  }
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string ScratchName(const std::string& name) {
  const std::string ix = IndexPath(name);
  // IndexPath ends in ".IX", so taking off three characters leaves the bare name.
  return ix.substr(0, ix.size() - 3) + "$";  // beside the index: "ALLFILES$"
}

}  // namespace

// Goes by the last path part without its extension and in any letter case: "D:\DATA\allfiles.dat"
// gives kFiles. For another name the answer is kNone, and the rebuild command then needs --users
// or --files.
Database DatabaseOf(const std::string& name) {
  std::string data = store::SplitStoreName(name).data;
  const size_t sep = data.find_last_of("\\/");
  std::string base = sep == std::string::npos ? data : data.substr(sep + 1);
  const size_t dot = base.find('.');
  if (dot != std::string::npos) base.resize(dot);
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (base == "ALLUSERS") return Database::kUsers;
  if (base == "ALLFILES") return Database::kFiles;
  return Database::kNone;
}

const char* DatabaseName(Database db) {
  switch (db) {
    case Database::kUsers: return "ALLUSERS";
    case Database::kFiles: return "ALLFILES";
    case Database::kNone: break;
  }
  return "";
}

bool ScanRecords(const std::string& name, Database db, bool beyond_header, RecordScan& scan,
                 std::string& error, int32_t record_length) {
  DataImage d;
  return ReadRecordsOf(DataPath(name), db, d, beyond_header, scan, error, record_length);
}

bool ReadRecords(const std::string& name, Database db, std::vector<db::FoundRecord>& records,
                 std::string& error) {
  RecordScan scan;
  // Stays within the header's highest record and passes over what Judge dropped; the caller gets
  // whole records without being told of the others.
  if (!ScanRecords(name, db, false, scan, error)) return false;
  records = std::move(scan.records);
  return true;
}

db::DatabaseCheck CheckDatabase(const std::string& name, Database db) {
  db::DatabaseCheck check;
  if (db == Database::kNone) {
    check.problems.push_back("not an ALLUSERS or ALLFILES store");
    return check;
  }
  // The store's own check covers the structure of the files, and CheckKeys compares the entries
  // with the records. The record count comes from the latter.
  check.problems = store::CheckStore(name).problems;
  const db::DatabaseCheck keys = CheckKeys(name, db);
  check.problems.insert(check.problems.end(), keys.problems.begin(), keys.problems.end());
  check.records = keys.records;
  return check;
}

db::DatabaseCheck CheckKeys(const std::string& name, Database db) {
  db::DatabaseCheck check;
  RecordScan scan;
  std::string error;
  if (!ScanRecords(name, db, false, scan, error)) {
    check.problems.push_back(error);
    return check;
  }
  // A record length or key count worked out from the slots: the store's own check cannot
  // know them.
  for (const std::string& d : scan.derived) {
    // The match goes by how ReadRecordsOf and ChooseRecordLength begin their messages. Rewording
    // those texts would silently drop the problems from the check.
    if (d.rfind("record length", 0) == 0 || d.rfind("key count", 0) == 0) {
      check.problems.push_back(d);
    }
  }
  for (const std::string& m : KeyHeaderMismatches(name, db)) check.problems.push_back(m);
  for (const DroppedSlot& x : scan.dropped) {
    check.problems.push_back("slot " + std::to_string(x.slot) + ": " + x.why);
  }
  for (const std::string& n : scan.notes) check.problems.push_back(n);
  const std::vector<db::FoundRecord>& records = scan.records;
  check.records = static_cast<int32_t>(records.size());
  const auto expected =
      db == Database::kUsers ? db::ExpectedUserKeys(records) : db::ExpectedFileKeys(records);
  // set_difference needs both lists in this order. The entries read from the index are sorted
  // below, and the expected lists have to come sorted already.
  auto less = [](const store::KeyEntry& a, const store::KeyEntry& b) {
    return a.key != b.key ? a.key < b.key : a.record < b.record;
  };
  for (size_t k = 0; k < expected.size(); ++k) {
    const std::string key = "key " + std::to_string(k + 1);
    std::vector<store::KeyEntry> actual;
    if (!store::ReadKeyEntries(name, static_cast<int>(k + 1), actual, error)) {
      // An index that cannot be read for one key is a problem by itself; the other keys are still
      // compared.
      check.problems.push_back(key + ": " + error);
      continue;
    }
    std::sort(actual.begin(), actual.end(), less);
    std::vector<store::KeyEntry> missing, extra;
    // If record 2 should stand under a key but the index has record 3 there, this list gets the
    // entry for 2 and the next one the entry for 3. One wrong entry can so give two problems. A
    // record left out by KeepFirstOfUnique also shows up as missing.
    std::set_difference(expected[k].begin(), expected[k].end(), actual.begin(), actual.end(),
                        std::back_inserter(missing), less);
    std::set_difference(actual.begin(), actual.end(), expected[k].begin(), expected[k].end(),
                        std::back_inserter(extra), less);
    for (const store::KeyEntry& e : missing) {
      check.problems.push_back(key + ": record " + std::to_string(e.record) +
                               " is not indexed under " + Hex(e.key));
    }
    for (const store::KeyEntry& e : extra) {
      check.problems.push_back(key + ": entry " + Hex(e.key) + " for record " +
                               std::to_string(e.record) + " does not match any record");
    }
  }
  return check;
}

bool DumpRecords(const std::string& name, Database db, FILE* out, std::string& error) {
  std::vector<db::FoundRecord> records;
  if (!ReadRecords(name, db, records, error)) return false;
  std::fprintf(out, "%s: %zu record%s\n", DatabaseName(db), records.size(),
               records.size() == 1 ? "" : "s");
  for (const db::FoundRecord& r : records) {
    if (db == Database::kUsers) {
      PrintUser(out, r);
    } else {
      PrintFile(out, r);
    }
  }
  return true;
}

RebuildReport RebuildIndexes(const std::string& name, Database db, const Progress& progress,
                             int32_t record_length) {
  RebuildReport report;
  if (db == Database::kNone) {
    report.error = "not an ALLUSERS or ALLFILES store";
    return report;
  }
  const db::KeyLayout& layout = LayoutOf(db);
  // Held from before the records are read until the new index is in place, so no node
  // changes a record or an index in between.
  StoreExclusion exclusion;
  // On refusal the report goes back with ok unset, and the destructor gives up whatever Take had
  // obtained.
  if (!exclusion.Take(SharedPath(name), layout.count, report.error)) return report;

  if (progress) progress("reading records", 0, 0);
  DataImage d;
  RecordScan scan;
  if (!ReadRecordsOf(DataPath(name), db, d, true, scan, report.error, record_length)) {
    return report;
  }
  // The plan copies what it needs from the header and the scan, so the file image can be released
  // right after. That frees its memory before the index is built.
  const DataRepair repair = PlanDataRepair(d, scan, db);
  d.bytes.clear();
  d.bytes.shrink_to_fit();
  std::vector<std::vector<store::KeyEntry>> keys = db == Database::kUsers
                                                       ? db::ExpectedUserKeys(scan.records)
                                                       : db::ExpectedFileKeys(scan.records);
  report.records = static_cast<int32_t>(scan.records.size());
  for (const db::FoundRecord& r : scan.records) {
    // With 10 in the header and records found in slots 11 and 12, two are counted as recovered.
    if (r.number > scan.header_highest) ++report.recovered;
  }
  report.dropped = scan.dropped;
  report.partial_bytes = scan.partial_bytes;
  report.notes = scan.notes;
  report.trusted = scan.trusted;
  report.derived = scan.derived;
  // Has to run before InstallRepair, which overwrites the index file whose key headers are
  // described here.
  report.key_headers = KeyHeaderMismatches(name, db);
  std::vector<db::FoundRecord>().swap(scan.records);  // only the keys are needed from here on
  // Must come before BuildIndex, so that a unique key is given at most one entry per value.
  KeepFirstOfUnique(db, keys, report.notes);

  std::string index;
  // Up to here, and while the scratch index is built, the real data and index files are only read.
  // InstallRepair is the first step that changes them.
  if (!BuildIndex(ScratchName(name), scan.record_length, layout, keys, progress, index,
                  report.error)) {
    return report;
  }
  if (!InstallRepair(name, index, repair, report.error)) return report;
  // Told while the lock is still held, so no node can read between the change and the notice of
  // it.
  if (!exclusion.PostEverythingChanged(report.error)) return report;
  exclusion.Keep();
  exclusion.Release();
  report.ok = true;
  for (const auto& entries : keys) report.entries += static_cast<int64_t>(entries.size());
  return report;
}

bool SalvageRecords(const std::string& name, Database db, int32_t record_length, Salvage& s,
                    std::string& error) {
  DataImage d;
  RecordScan scan;
  // Reads as the rebuild does, including slots behind the header's count, but takes no lock and
  // writes nothing. The caller's Salvage is reset only after the scan went through.
  if (!ReadRecordsOf(DataPath(name), db, d, true, scan, error, record_length)) return false;
  s = Salvage{};
  s.record_length = scan.record_length;
  const size_t L = size_t(scan.record_length);
  for (const auto& slots : scan.record_slots) {
    // Whole raw slots are kept, section trailers included, under their old numbers, because record
    // links and key entries refer to those numbers.
    for (int32_t n : slots) s.slots.emplace_back(n, d.bytes.substr(size_t(n) * L, L));
  }
  // A record may run through slots 5, 12 and 8 in this order, so the list is put in slot order at
  // the end.
  std::sort(s.slots.begin(), s.slots.end());
  s.entries = db == Database::kUsers ? db::ExpectedUserKeys(scan.records)
                                     : db::ExpectedFileKeys(scan.records);
  s.findings = scan.derived;
  if (scan.partial_bytes != 0) {
    s.findings.push_back("a partial slot of " + std::to_string(scan.partial_bytes) +
                         " bytes at the end of the data file left out");
  }
  for (const DroppedSlot& x : scan.dropped) {
    s.findings.push_back("slot " + std::to_string(x.slot) + " left out: " + x.why);
  }
  for (const std::string& n : scan.notes) s.findings.push_back(n);
  KeepFirstOfUnique(db, s.entries, s.findings);
  return true;
}

std::vector<std::string> KeyHeaderMismatches(const std::string& name, Database db) {
  std::vector<std::string> found;
  if (db == Database::kNone) return found;
  const db::KeyLayout& layout = LayoutOf(db);
  static const char* const kUserKeys[] = {"user names", "security levels and names",
                                          "indexed numbers", "second names"};
  static const char* const kFileKeys[] = {"file names", "areas and names",
                                          "areas, dates and times", "password groups and names",
                                          "uploaders", "keywords"};
  std::string ix, error;
  // An index that cannot be read gives no mismatches; this function speaks only about headers it
  // could see.
  if (!ReadWhole(IndexPath(name), ix, error)) return found;
  // Offset of the current key's header page. The headers follow one another, each taking one page
  // of its own key's size, so a key can be found only if the sizes before it are believable.
  uint64_t column = 0;
  for (int i = 0; i < layout.count; ++i) {
    const std::string key = DatabaseName(db) + std::string(" key ") + std::to_string(i + 1) +
                            " (" + (db == Database::kUsers ? kUserKeys[i] : kFileKeys[i]) + ")";
    if (column + 26 > ix.size()) break;
    const int32_t page = I32(ix, size_t(column) + 12);
    const int k = layout.keys[i].length;
    const bool dup = ix[size_t(column) + 20] != 0, want = layout.keys[i].duplicates != 0;
    // A page takes 62 bytes for each byte of the key plus 564, with keys of 1 to 30 bytes, so
    // sizes run from 626 to 2424. 1184 stands for (1184 - 564) / 62 = 10 bytes, while 1200 belongs
    // to no key length.
    if (page < 626 || (page - 564) % 62 != 0 || (page - 564) / 62 > 30) {
      found.push_back(key + ": the key header's page size " + std::to_string(page) +
                      " belongs to no key length; the key is " + std::to_string(k) +
                      " bytes long (page size " + std::to_string(62 * k + 564) + ")");
      break;  // the columns after it cannot be placed
    }
    if ((page - 564) / 62 != k) {
      found.push_back(key + ": the key header says " + std::to_string((page - 564) / 62) +
                      "-byte keys; the key is " + std::to_string(k) + " bytes long");
    }
    if (dup != want) {
      found.push_back(key + ": the key header says " +
                      (dup ? "duplicates allowed; the key is unique"
                           : "unique; the key allows duplicates"));
    }
    // Advances by the size the file states and not by the one the layout wants: the next header
    // lies where the file's own page size puts it, even after a mismatch.
    column += uint64_t(page);
  }
  return found;
}

std::string ImportTemporaryName(const std::string& name, long pid) {
  // Each part loses its extension first, so that the temporary files never take the
  // store's own names ("ALLUSERS.OLD" would otherwise become ALLUSERS.DAT).
  auto temporary = [&](const std::string& part) {
    std::string base = part;
    const size_t dot = base.find_last_of('.'), sep = base.find_last_of("\\/");
    // A dot counts as an extension only behind the last separator. "D:\BBS.1\ALLUSERS" keeps its
    // directory, and "ALLFILES.DAT" with process 123 becomes "ALLFILES~IMPORT123".
    if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) base.resize(dot);
    return base + "~IMPORT" + std::to_string(pid);
  };
  std::string clean;
  // Spaces are taken out before the name is split into its data and index parts.
  for (char c : name) {
    if (c != ' ') clean += c;
  }
  const store::StoreNames names = store::SplitStoreName(clean);
  return names.data == names.index ? temporary(names.data)
                                   : temporary(names.data) + ";" + temporary(names.index);
}

std::vector<ImportLeftover> ImportLeftovers(const std::string& name) {
  std::vector<ImportLeftover> found;
  const store::StoreNames names = store::SplitStoreName(name);
  std::set<std::string> seen;
  for (const auto& [part, ext] : {std::pair{names.data, "DAT"}, std::pair{names.data, "DIA"},
                                  std::pair{names.index, "IX"}}) {
    const std::string path = store::ForceExtension(part, ext);
    // The directory is listed through the host's file system, so the DOS path has to be mapped
    // first; if that fails the path is used as it stands.
    const dos::MappedPath mapped = dos::MapPath(path);
    const std::filesystem::path host(mapped.error == 0 ? mapped.host : path);
    std::string stem = host.filename().string();
    if (stem.size() <= std::strlen(ext) + 1) continue;
    stem.resize(stem.size() - std::strlen(ext) - 1);
    // The names are compared in uppercase, since a host file system may hold them in either case.
    // The pattern must match the one ImportTemporaryName makes.
    const std::string prefix = Upper(stem + "~IMPORT"), suffix = std::string(".") + ext;
    std::error_code ec;
    const std::filesystem::path dir = host.has_parent_path() ? host.parent_path() : ".";
    // With the error code given, a directory that cannot be opened yields no entries instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const std::string file = Upper(entry.path().filename().string());
      if (file.size() <= prefix.size() + suffix.size() || file.compare(0, prefix.size(), prefix) != 0 ||
          file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      const std::string digits =
          file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
      // Nine digits at most keep the number within a 32-bit process number: 999999999 is below
      // 2147483647. Names with other characters there are no import leftovers.
      if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      if (!seen.insert(entry.path().string()).second) continue;
      ImportLeftover l;
      l.path = entry.path().string();
      l.pid = std::stol(digits);
      // Signal 0 delivers nothing and only asks whether the process exists. EPERM means it exists
      // but belongs to someone else. Zero is excluded because kill would take it as the caller's
      // own process group. The answer is about the number alone, which the system may have given
      // to another program since.
      l.running = l.pid > 0 && (::kill(static_cast<pid_t>(l.pid), 0) == 0 || errno == EPERM);
      found.push_back(l);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const ImportLeftover& a, const ImportLeftover& b) { return a.path < b.path; });
  return found;
}

// --- Commands ---------------------------------------------------------------------------------

int CheckCommand(const std::string& name, Database db) {
  // The exit code is 0 for no problems and 1 for any, as in the keys command below.
  const db::DatabaseCheck c = CheckDatabase(name, db);
  if (c.Clean()) {
    std::printf("%s: clean\n", name.c_str());
    std::printf("  %s: %d record%s, every key entry matches its record\n", DatabaseName(db),
                c.records, c.records == 1 ? "" : "s");
    return 0;
  }
  std::printf("%s: %zu problem%s\n", name.c_str(), c.problems.size(),
              c.problems.size() == 1 ? "" : "s");
  for (const std::string& p : c.problems) std::printf("  %s\n", p.c_str());
  return 1;
}

int CheckKeysCommand(const std::string& name, Database db) {
  const db::DatabaseCheck c = CheckKeys(name, db);
  if (c.Clean()) {
    std::printf("%s keys: clean (%d record%s, every key entry matches its record)\n",
                DatabaseName(db), c.records, c.records == 1 ? "" : "s");
    return 0;
  }
  std::printf("%s keys: %zu problem%s\n", DatabaseName(db), c.problems.size(),
              c.problems.size() == 1 ? "" : "s");
  for (const std::string& p : c.problems) std::printf("  %s\n", p.c_str());
  return 1;
}

int DumpRecordsCommand(const std::string& name, Database db) {
  std::string error;
  if (!DumpRecords(name, db, stdout, error)) {
    std::fprintf(stderr, "quillon store: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

int RebuildCommand(int argc, char** argv) {
  // The store tool checks the arguments first and tells the whole story in its help.
  static const char kUsage[] =
      "usage: quillon store rebuild NAME [--users | --files] [--record-length L] [--quiet]\n"
      "(quillon store rebuild --help tells what it does)\n";
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string name = argv[1];
  // The name gives the first guess; --users or --files replaces it, and the later of the two
  // options wins.
  Database db = DatabaseOf(name);
  bool quiet = false;
  int32_t record_length = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--users") == 0) {
      db = Database::kUsers;
    } else if (std::strcmp(argv[i], "--files") == 0) {
      db = Database::kFiles;
    } else if (std::strcmp(argv[i], "--quiet") == 0) {
      quiet = true;
    } else if (std::strcmp(argv[i], "--record-length") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      // Refuses an empty value, trailing characters and numbers out of range. Whether the length
      // suits the database is decided later, in ChooseRecordLength.
      if (end == argv[i] || *end != '\0' || v < 1 || v > 65535) {
        std::fprintf(stderr, "quillon store rebuild: --record-length '%s' is not a number from "
                     "1 to 65535\n\n%s", argv[i], kUsage);
        return 2;
      }
      record_length = static_cast<int32_t>(v);
    } else {
      std::fprintf(stderr, "quillon store rebuild: unknown option '%s'\n\n%s", argv[i], kUsage);
      return 2;
    }
  }
  if (db == Database::kNone) {
    std::fprintf(stderr,
                 "quillon store rebuild: %s is neither ALLUSERS nor ALLFILES (say --users or "
                 "--files)\n",
                 name.c_str());
    return 2;
  }
  const bool terminal = ::isatty(STDERR_FILENO) != 0;
  int last_percent = -1;
  Progress progress = [&](const std::string& phase, int64_t done, int64_t total) {
    // The call made before reading passes a total of 0, so this test also keeps the division below
    // from a zero divisor.
    if (quiet || total < 20000) return;  // short runs need no progress
    const int percent = static_cast<int>(done * 100 / total);
    // A terminal gets one line rewritten at each new percent; a log file gets a line per ten
    // percent.
    if (percent == last_percent || (!terminal && percent % 10 != 0)) return;
    last_percent = percent;
    std::fprintf(stderr, terminal ? "\rrebuild: %s, %3d%% of %lld entries " : "rebuild: %s, "
                 "%d%% of %lld entries\n", phase.c_str(), percent, static_cast<long long>(total));
    // The line ends once the count is complete. With 20050 entries the step is 200, so the loop's
    // last call is at 20000 or 99 percent, and the closing call from BuildIndex brings the 100 and
    // the line break.
    if (terminal && done == total) std::fputc('\n', stderr);
  };
  const RebuildReport r = RebuildIndexes(name, db, progress, record_length);
  if (!r.ok) {
    std::fprintf(stderr, "quillon store rebuild: %s: %s; nothing was changed\n", name.c_str(),
                 r.error.c_str());
    return 1;
  }
  std::printf("%s: indexes rebuilt from %d record%s, %lld key entries\n", name.c_str(),
              r.records, r.records == 1 ? "" : "s", static_cast<long long>(r.entries));
  for (const std::string& t : r.trusted) std::printf("  trusted: %s\n", t.c_str());
  for (const std::string& d : r.derived) std::printf("  derived: %s\n", d.c_str());
  for (const std::string& k : r.key_headers) {
    std::printf("  rewritten from the key layout: %s\n", k.c_str());
  }
  if (r.recovered > 0) {
    std::printf("  %d of them lay behind the highest record the data header counted (a writer "
                "died before counting them)\n",
                r.recovered);
  }
  for (const DroppedSlot& x : r.dropped) {
    std::printf("  dropped slot %d: %s; it is free now\n", x.slot, x.why.c_str());
  }
  if (r.partial_bytes > 0) {
    std::printf("  dropped %llu bytes of a partial slot at the end of the data file\n",
                static_cast<unsigned long long>(r.partial_bytes));
  }
  for (const std::string& n : r.notes) std::printf("  %s\n", n.c_str());
  // Reads the finished files afresh as an independent test of the rebuild. RebuildIndexes has
  // already given back its lock by then.
  const db::DatabaseCheck c = CheckDatabase(name, db);
  if (!c.Clean()) {
    std::printf("%s: %zu problem%s remain\n", name.c_str(), c.problems.size(),
                c.problems.size() == 1 ? "" : "s");
    for (const std::string& p : c.problems) std::printf("  %s\n", p.c_str());
    return 1;
  }
  std::printf("%s: clean\n", name.c_str());
  // Even with a clean check the exit code is 1 when slots were dropped, bytes cut off or notes
  // made, so a script learns that the result needs a look.
  return r.notes.empty() && r.dropped.empty() && r.partial_bytes == 0 ? 0 : 1;
}

}  // namespace quillon::tools::wildcat_databases
