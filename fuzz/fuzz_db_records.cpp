// Fuzz target: ALLUSERS and ALLFILES records decoded from arbitrary bytes, and the key
// encoders over arbitrary text. Texts stay within their slots, every key has the length of
// its index, update plans turn the old keys into the new ones, and the encoders keep the
// orders and foldings the indexes rely on.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "common/db_keys.h"
#include "common/file_db.h"
#include "common/user_db.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace db = quillon::db;
using quillon::fuzz::Input;

// Copies no more than the record's buffer holds. When fewer bytes arrive, the rest of the buffer
// keeps what the record's constructor put there, so a short input still gives a whole record.
template <typename Record>
Record Fill(std::string_view bytes) {
  Record r;
  std::memcpy(r.bytes.data(), bytes.data(), std::min(bytes.size(), r.bytes.size()));
  return r;
}

using KeySet = std::set<std::pair<int16_t, std::string>>;

// Applying a plan to the old record's keys gives the new record's keys.
void CheckPlan(const db::KeyPlan& plan, KeySet keys, const KeySet& wanted) {
  // Works on a copy of the old keys. Removals go first, so a plan may drop a key and add the same
  // one back; in the other order the insert would find it still present. A key removed twice fails
  // too, as the second erase returns 0.
  for (const db::KeyChange& c : plan.remove) {
    QFUZZ_CHECK(keys.erase({c.key, c.value}) == 1, "a removed key was indexed");
  }
  for (const db::KeyChange& c : plan.add) {
    QFUZZ_CHECK(keys.insert({c.key, c.value}).second, "an added key was not indexed yet");
  }
  // Catches what a plan leaves out: a forgotten removal or addition passes both loops and shows
  // only here.
  QFUZZ_CHECK(keys == wanted, "the plan leads to the new keys");
}

// --- ALLUSERS ---------------------------------------------------------------------------

constexpr size_t kUserKeyLength[] = {0, 19, 27, 2, 19};

// An empty key means the record has no entry in that index, so it is left out of the set.
// CheckUser accepts this only for key 4.
KeySet UserKeys(const db::UserRecord& r) {
  KeySet keys;
  for (int16_t n = 1; n <= db::kUserKeyCount; ++n) {
    std::string k = db::UserKey(r, n);
    if (!k.empty()) keys.insert({n, k});
  }
  return keys;
}

void CheckUser(const db::UserRecord& r) {
  using R = db::UserRecord;
  QFUZZ_CHECK(r.UserName().size() <= R::kNameCapacity, "user name length");
  QFUZZ_CHECK(r.SecLevelName().size() <= R::kSecLevelCapacity, "level name length");
  QFUZZ_CHECK(r.SecondName().size() <= R::kDoorSysLine21 - R::kSecondName - 1,
              "second name within its slots");
  QFUZZ_CHECK(r.DoorSysLine14().size() <= 14, "DOOR.SYS line 14 length");
  QFUZZ_CHECK(r.DoorSysLine12().size() <= 15, "DOOR.SYS line 12 length");
  QFUZZ_CHECK(r.DoorSysLine13().size() <= 31, "DOOR.SYS line 13 length");
  // Runs one past each end. With four keys, -1, 0 and 5 must give an empty string, and those
  // numbers never reach the length table, whose entry 0 is only a placeholder.
  for (int n = -1; n <= db::kUserKeyCount + 1; ++n) {
    std::string k = db::UserKey(r, n);
    if (n < 1 || n > db::kUserKeyCount) {
      QFUZZ_CHECK(k.empty(), "no key outside 1 to 4");
    } else if (n == 4 && r.SecondName().empty()) {
      QFUZZ_CHECK(k.empty(), "no key 4 without a second name");
    } else {
      QFUZZ_CHECK(k.size() == kUserKeyLength[n], "user key length");
    }
  }
  QFUZZ_CHECK(db::UserKey(r, 1) == db::UserNameKey(r.UserName()), "key 1 is the name key");
  QFUZZ_CHECK(!db::UserNameChanges(r.UserName(), r.UserName()), "a name is no rename of itself");
  // Stricter than CheckPlan, which would accept a plan that removes every key and adds it back.
  db::KeyPlan same = db::PlanUserKeyChanges(r, r);
  QFUZZ_CHECK(same.remove.empty() && same.add.empty(), "no change, no key change");
  (void)r.AnsiColour();
}

void FuzzUsers(Input& in) {
  // The remainder lies between 0 and kMaxExtensionCount inclusive, so both the bare record and the
  // longest one are reachable.
  const uint16_t extensions = in.U16() % (db::UserRecord::kMaxExtensionCount + 1);
  const size_t length = db::UserRecord::Length(extensions);
  const db::UserRecord old_record = Fill<db::UserRecord>(in.Bytes(length));
  const db::UserRecord changed = Fill<db::UserRecord>(in.Bytes(length));
  CheckUser(old_record);
  CheckUser(changed);
  CheckPlan(db::PlanUserKeyChanges(old_record, changed), UserKeys(old_record), UserKeys(changed));

  // The merge works in place on a copy of the caller's record. The two comparisons split the
  // buffer at kExtension: the bytes before it must still match changed, and those from it to the
  // buffer's end must match old_record.
  db::UserRecord merged = changed;
  db::KeepStoredExtension(old_record, merged);
  QFUZZ_CHECK(std::equal(merged.bytes.begin(), merged.bytes.begin() + db::UserRecord::kExtension,
                         changed.bytes.begin()),
              "the fixed part stays the caller's");
  QFUZZ_CHECK(std::equal(merged.bytes.begin() + db::UserRecord::kExtension, merged.bytes.end(),
                         old_record.bytes.begin() + db::UserRecord::kExtension),
              "the extension is the stored one");

  // Totals wrap as the stored widths do.
  db::UserRecord totals = old_record;
  // The casts let both amounts be negative. A stored count of 65535 plus 2 files is 65537, which
  // the 16-bit cast below cuts to 1. The kilobytes are added as unsigned because signed overflow
  // is undefined in C++.
  const int32_t kb = static_cast<int32_t>(in.U32());
  const auto files = static_cast<int16_t>(in.U16());
  db::AddDownloadTotals(totals, kb, files);
  QFUZZ_CHECK(totals.DownloadCountA() == static_cast<uint16_t>(old_record.DownloadCountA() + files),
              "16-bit download count");
  QFUZZ_CHECK(static_cast<uint32_t>(totals.DownloadKbA()) ==
                  static_cast<uint32_t>(old_record.DownloadKbA()) + static_cast<uint32_t>(kb),
              "32-bit download kilobytes");
  const int32_t speed = static_cast<int32_t>(in.U32());
  const int32_t credit = db::UploadCreditMinutes(kb, speed, in.U8());
  if (speed <= 0) QFUZZ_CHECK(credit == 0, "no credit without a speed");
  db::AddUploadTotals(totals, kb, files, static_cast<int32_t>(in.U32()),
                      static_cast<int16_t>(in.U16()), credit);
  // Repeats the field and key checks after both updates, as a total written outside its own field
  // could disturb a name or a key.
  CheckUser(totals);
}

// --- ALLFILES ---------------------------------------------------------------------------

constexpr size_t kFileKeyLength[] = {0, 9, 11, 8, 10, 19, 8};

KeySet FileKeys(const db::FileRecord& r) {
  KeySet keys;
  // Keys below kKeywordKey occur at most once per record, while the keyword key occurs once per
  // filled slot. Two slots whose words encode alike collapse into one set entry, so a plan must
  // add that key only once.
  for (int16_t n = 1; n < db::kKeywordKey; ++n) {
    std::string k = db::FileKey(r, n);
    if (!k.empty()) keys.insert({n, k});
  }
  for (int slot = 1; slot <= db::FileRecord::kKeywordSlots; ++slot) {
    std::string word = r.Keyword(slot);
    if (!word.empty()) keys.insert({db::kKeywordKey, db::KeywordKey(word)});
  }
  return keys;
}

void CheckFile(const db::FileRecord& r) {
  using R = db::FileRecord;
  QFUZZ_CHECK(r.FileName().size() <= R::kFileNameCapacity, "file name length");
  QFUZZ_CHECK(r.Password().size() <= R::kPasswordCapacity, "password length");
  QFUZZ_CHECK(r.Uploader().size() <= R::kUploaderCapacity, "uploader length");
  QFUZZ_CHECK(r.Description().size() <= R::kDescriptionCapacity, "description length");
  QFUZZ_CHECK(r.ExtraPath().size() <= R::kExtraPathCapacity, "extra path length");
  for (int slot = 0; slot <= R::kKeywordSlots + 1; ++slot) {
    std::string word = r.Keyword(slot);
    QFUZZ_CHECK(word.size() <= R::kKeywordCapacity, "keyword length");
    if (slot < 1 || slot > R::kKeywordSlots) QFUZZ_CHECK(word.empty(), "no slot outside 1-6");
  }
  const std::string attach = r.Attach();
  // The length a record states comes from arbitrary bytes and may not fit the buffer. Fits decides
  // which rule holds: the full stated length, or no text at all.
  if (r.Fits()) {
    QFUZZ_CHECK(attach.size() == r.AttachLength(), "attached text length");
    QFUZZ_CHECK(r.StoredLength() <= R::kBufferSize, "stored length fits the buffer");
  } else {
    QFUZZ_CHECK(attach.empty(), "no attached text from a damaged length");
  }
  // The keyword key counts as outside the range here: a record can have several, so FileKey must
  // return nothing for it and the slots supply them.
  for (int n = -1; n <= db::kFileKeyCount; ++n) {
    std::string k = db::FileKey(r, n);
    if (n < 1 || n >= db::kKeywordKey) {
      QFUZZ_CHECK(k.empty(), "no key outside 1 to 5");
    } else if (n == 5 && k.empty()) {
      continue;  // no uploader
    } else {
      QFUZZ_CHECK(k.size() == kFileKeyLength[n], "file key length");
    }
  }
  db::KeyPlan added = db::PlanNewFileKeys(r);
  QFUZZ_CHECK(added.remove.empty(), "a new record removes nothing");
  KeySet seen;
  for (const db::KeyChange& c : added.add) {
    // The range is checked first because c.key then indexes the length table.
    QFUZZ_CHECK(c.key >= 1 && c.key <= db::kFileKeyCount, "key number");
    QFUZZ_CHECK(c.value.size() == kFileKeyLength[c.key], "added key length");
    QFUZZ_CHECK(seen.insert({c.key, c.value}).second, "each key added once");
  }
  // Compares the plan with keys gathered separately by FileKeys, so a missing key fails as well as
  // a surplus one.
  QFUZZ_CHECK(seen == FileKeys(r), "a new record gets all its keys");
  db::KeyPlan same = db::PlanFileKeyChanges(r, r);
  QFUZZ_CHECK(same.remove.empty() && same.add.empty(), "no change, no key change");
  QFUZZ_CHECK(!db::FileNameChanges(r.FileName(), r.FileName()), "a name is no rename of itself");
  (void)r.Status();
  (void)r.Size();
  (void)r.HasPassword();
}

void FuzzFiles(Input& in) {
  // This only sets how many bytes are taken from the input. The attached length inside the record
  // is whatever those bytes say, so the two can disagree and the damaged case in CheckFile is
  // reached.
  const uint16_t attach = in.U16() % (db::FileRecord::kMaxAttach + 1);
  const size_t length = db::FileRecord::kFixedLength + attach;
  const db::FileRecord old_record = Fill<db::FileRecord>(in.Bytes(length));
  const db::FileRecord changed = Fill<db::FileRecord>(in.Bytes(length));
  CheckFile(old_record);
  CheckFile(changed);
  CheckPlan(db::PlanFileKeyChanges(old_record, changed), FileKeys(old_record), FileKeys(changed));

  db::FileRecord counted = old_record;
  const uint16_t today = in.U16();
  const int32_t seconds = static_cast<int32_t>(in.U32());
  db::CountDownload(counted, today, seconds);
  // The count wraps at 16 bits: 65535 downloads plus one gives 0.
  QFUZZ_CHECK(counted.Downloads() == static_cast<uint16_t>(old_record.Downloads() + 1),
              "one more download");
  QFUZZ_CHECK(counted.LastDate() == today && counted.LastTime() == seconds, "last download");
  CheckFile(counted);
}

// --- Key encoders -------------------------------------------------------------------------

std::string AsciiUpper(std::string_view text) {
  // Folds only a to z. Bytes above 127 pass unchanged, so the case check in FuzzKeys says nothing
  // about accented letters.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void FuzzKeys(Input& in) {
  // A length of 0 is included and must give an empty key. The numbers are read before the text
  // because Rest takes what is left.
  const size_t n = in.U8() % (db::kMaxKeyString + 1);
  const uint16_t w1 = in.U16(), w2 = in.U16();
  const auto l1 = static_cast<int32_t>(in.U32()), l2 = static_cast<int32_t>(in.U32());
  const std::string text(in.Rest());

  const std::string packed = db::PackKey(text, n);
  QFUZZ_CHECK(packed.size() == n, "packed key length");
  QFUZZ_CHECK(db::PackKey(AsciiUpper(text), n) == packed, "case folds");
  // Blanks at the end must not tell keys apart: "AB" and "AB" with three blanks have to find the
  // same entry.
  QFUZZ_CHECK(db::PackKey(text + "   ", n) == packed, "trailing blanks fold");
  // Only the first 64 characters are tried, which bounds the work on long inputs.
  for (size_t i = 0; i < text.size() && i < 64; ++i) {
    const auto ch = static_cast<uint8_t>(text[i]);
    QFUZZ_CHECK(db::PackCode(ch) < 64, "six-bit code");
    const uint8_t up = db::UpperCase437(ch);
    // Folding twice must equal folding once, or text already in upper case would change again.
    QFUZZ_CHECK(db::UpperCase437(up) == up, "upper case is upper case");
  }
  QFUZZ_CHECK(db::UpperCase437(text).size() == text.size(), "upper case keeps the length");

  const std::string k1 = db::WordKey(w1), k2 = db::WordKey(w2);
  // Strings compare byte by byte from the front, so the high byte must lead: 255 as 00 FF sorts
  // before 256 as 01 00, while low byte first would reverse them. Equal words pass because both
  // comparisons are false.
  QFUZZ_CHECK(k1.size() == 2 && (w1 < w2) == (k1 < k2), "word keys sort numerically");
  const std::string m1 = db::LongKey(l1), m2 = db::LongKey(l2);
  // The order is signed. Plain high-byte-first bytes would put -1, FF FF FF FF, after 0, so
  // negative values need an encoding that sorts below.
  QFUZZ_CHECK(m1.size() == 4 && (l1 < l2) == (m1 < m2), "long keys sort numerically");

  const std::string flipped = db::LastNameFirst(text);
  const std::string held = text.substr(0, db::kLastNameFirstLength);  // what the field holds
  QFUZZ_CHECK(flipped.size() == held.size(), "last name first keeps the field's length");
  std::string a = flipped, b = held;
  // Sorting both strings compares their characters regardless of position, so a lost, doubled or
  // altered character fails, but a wrong order does not.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  QFUZZ_CHECK(a == b, "last name first only reorders");
  // These lengths must hold for empty and overlong text alike, and they match the first user key,
  // the first file key and the keyword key in the tables above.
  QFUZZ_CHECK(db::UserNameKey(text).size() == 19, "user name key length");
  QFUZZ_CHECK(db::FileNameKey(text).size() == 9, "file name key length");
  QFUZZ_CHECK(db::KeywordKey(text).size() == 8, "keyword key length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // The first byte picks the group by its remainder: 0 and 3 go to users, 1 to files, 2 to the
  // encoders. The chosen function reads on from the second byte.
  switch (in.U8() % 3) {
    case 0:
      FuzzUsers(in);
      break;
    case 1:
      FuzzFiles(in);
      break;
    default:
      FuzzKeys(in);
      break;
  }
  return 0;
}
