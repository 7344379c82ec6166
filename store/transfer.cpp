// Export and import of a store's JSON form, with a small bounds-checked JSON reader.
#include "store/transfer.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "store/check.h"
#include "store/engine.h"

namespace quillon::store {
namespace {

// Turns a store into JSON text, and builds a new store from such text, with record and key bytes
// carried as hex. Export asks for the store's damage first, then gathers figures, live records and
// key entries by file name and hands them to the text writer. Import parses the text into a tree
// of values, checks that tree completely, and only then creates the store and fills it: records
// first, then the gaps, then the keys. Engine calls report through the shared StoreStatus, so its
// text is taken right after a failure, before the handle is closed.
const char kHex[] = "0123456789abcdef";

// Writes two lowercase digits per byte, high half first: byte 0xAF becomes "af".
std::string ToHex(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned matters: a byte from 0x80 up held in a signed char would give a negative index into
  // kHex.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Accepts either letter case; "4a" gives 4 << 4 | 10 = 74. Empty input succeeds with empty bytes.
// On a bad digit `out` keeps the bytes decoded so far, so it is usable only after true.
bool FromHex(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // A negative mark cannot be mistaken for a digit, and is tested before the halves are
    // combined.
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += char(hi << 4 | lo);
  }
  return true;
}

// --- JSON reader ------------------------------------------------------------------------------

struct Value {
  // The kind tells which one of the members below holds the value; the others stay at their
  // defaults.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool b = false;
  // A double holds each 32-bit whole number exactly, so refs and lengths survive the parse.
  double n = 0;
  std::string s;
  std::vector<Value> a;
  std::map<std::string, Value> o;
  // Gives null both for an absent member and for a value that is not an object, so callers can
  // chain lookups without testing the kind first. The pointer refers into this value and lives no
  // longer than it.
  const Value* Get(const std::string& key) const {
    auto it = o.find(key);
    return kind == kObject && it != o.end() ? &it->second : nullptr;
  }
};

// Recursive descent over one text with a single position that only moves forward. The text is held
// by reference and must outlive the reader. A method that returns false may leave the position
// partway and the value half filled; no caller resumes after that.
class Reader {
 public:
  explicit Reader(const std::string& text) : t_(text) {}
  bool Parse(Value& v, std::string& error) {
    // Blanks after the value are skipped before the end test, since the written form ends in a
    // newline; anything else left over is an error.
    if (!ParseValue(v, 0) || (Skip(), pos_ != t_.size())) {
      error = "invalid JSON near byte " + std::to_string(pos_);
      return false;
    }
    return true;
  }

 private:
  void Skip() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\n' || t_[pos_] == '\r' ||
                                t_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool Eat(char c) {
    Skip();
    if (pos_ < t_.size() && t_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Does not skip blanks itself: ParseValue has done so. On a mismatch the position stays, so the
  // next word can be tried at the same place.
  bool Word(const char* w) {
    const std::string s(w);
    if (t_.compare(pos_, s.size(), s) != 0) return false;
    pos_ += s.size();
    return true;
  }
  bool ParseString(std::string& out) {
    if (!Eat('"')) return false;
    out.clear();
    while (pos_ < t_.size() && t_[pos_] != '"') {
      char c = t_[pos_++];
      if (c == '\\') {
        if (pos_ >= t_.size()) return false;
        c = t_[pos_++];
        if (c == 'n') c = '\n';
        else if (c == 't') c = '\t';
        else if (c != '"' && c != '\\' && c != '/') return false;
      }
      out += c;
    }
    return Eat('"');
  }
  bool ParseValue(Value& v, int depth) {
    // Bounds the recursion, and so the stack, whatever the input nests. The store form needs only
    // depth 4: root 0, entries 1, one key's array 2, an entry 3, its ref 4.
    if (depth > 16) return false;
    Skip();
    if (pos_ >= t_.size()) return false;
    const char c = t_[pos_];
    if (c == '{') {
      ++pos_;
      v.kind = Value::kObject;
      if (Eat('}')) return true;
      // A comma must be followed by another member, so a trailing comma is refused; the array loop
      // below does the same.
      do {
        std::string key;
        if (!ParseString(key) || !Eat(':')) return false;
        if (!ParseValue(v.o[key], depth + 1)) return false;
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      ++pos_;
      v.kind = Value::kArray;
      if (Eat(']')) return true;
      do {
        v.a.emplace_back();
        if (!ParseValue(v.a.back(), depth + 1)) return false;
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '"') {
      v.kind = Value::kString;
      return ParseString(v.s);
    }
    if (Word("true")) {
      v.kind = Value::kBool;
      v.b = true;
      return true;
    }
    if (Word("false")) {
      v.kind = Value::kBool;
      return true;
    }
    // Nothing to set: each value handed in starts out as null.
    if (Word("null")) return true;
    // What is left can only be a number: take the longest run of characters a number may contain.
    // An empty run means no value starts here.
    size_t end = pos_;
    while (end < t_.size() && (std::isdigit(uint8_t(t_[end])) || t_[end] == '-' ||
                               t_[end] == '+' || t_[end] == '.' || t_[end] == 'e' ||
                               t_[end] == 'E')) {
      ++end;
    }
    if (end == pos_) return false;
    v.kind = Value::kNumber;
    v.n = std::strtod(t_.substr(pos_, end - pos_).c_str(), nullptr);
    pos_ = end;
    return true;
  }
  const std::string& t_;
  size_t pos_ = 0;
};

// Fails on a missing member or one of another kind, so a Get result can be passed straight in. The
// text form does not matter: 2.1e1 passes as 21, while 21.5 is refused because it truncates to 21.
bool Integer(const Value* v, int64_t lo, int64_t hi, int64_t& out) {
  if (v == nullptr || v->kind != Value::kNumber) return false;
  // The range is tested first because converting a double outside int64_t is undefined; the last
  // test relies on that order.
  if (v->n < double(lo) || v->n > double(hi) || v->n != double(int64_t(v->n))) return false;
  out = int64_t(v->n);
  return true;
}

// A store opened for the import; closed on every way out.
struct OpenStore {
  StoreHandle h = nullptr;
  ~OpenStore() {
    if (h != nullptr) StoreClose(h);
  }
};

// Reads the shared status, so it has to be called before any further store call.
std::string StatusText(const char* what) {
  const std::string detail = ErrorDetailText();
  return std::string(what) + " failed with error " + std::to_string(StoreStatus.error) +
         (detail.empty() ? "" : "; " + detail);
}

}  // namespace

std::vector<std::string> StoreDamage(const std::string& name) {
  std::vector<std::string> damage = CheckStore(name).problems;
  JournalReport journal;
  std::string error;
  // A pending journal counts as damage even when the check finds no problem: the files alone then
  // do not show the store's final state. It is appended last, so a problem from the check is the
  // one named first.
  if (ReadJournal(name, journal, error) && journal.pending) {
    damage.push_back("a journal is pending (open the store once to replay it)");
  }
  return damage;
}

bool ExportStoreJson(const std::string& name, std::string& json, std::string& error,
                     bool salvage, std::vector<std::string>* damage) {
  const std::vector<std::string> found = StoreDamage(name);
  // Filled before the refusal below, so the caller gets the full list even when the export fails.
  if (damage != nullptr) *damage = found;
  if (!found.empty() && !salvage) {
    error = "the store does not pass check (" + std::to_string(found.size()) + " problem" +
            (found.size() == 1 ? "" : "s") + "; the first: " + found.front() + ")";
    return false;
  }
  StoreFigures fig;
  if (!ReadStoreFigures(name, fig, error)) return false;
  std::vector<std::pair<int32_t, std::string>> records;
  if (!ReadLiveRecords(name, records, error, salvage)) return false;
  // Record numbers that really go into the form; the salvage filter below tests entries against
  // them.
  std::set<int32_t> exported;
  for (const auto& r : records) exported.insert(r.first);
  std::vector<KeyDescriptor> keys;
  // Sized to the number of keys up front, so a key that cannot be read still keeps its place as an
  // empty list.
  std::vector<std::vector<KeyEntry>> entries(fig.keys.size());
  for (size_t k = 0; k < fig.keys.size(); ++k) {
    keys.push_back(KeyDescriptor{uint8_t(fig.keys[k].key_length), uint8_t(fig.keys[k].duplicates)});
    // Keys are numbered from 1 here but indexed from 0.
    if (!ReadKeyEntries(name, int(k + 1), entries[k], error)) {
      if (!salvage) return false;
      if (damage != nullptr) damage->push_back("key " + std::to_string(k + 1) + ": " + error);
      // Drops whatever was read before the failure; the key is exported with no entries, and the
      // loss is noted in `damage`.
      entries[k].clear();
      continue;
    }
    if (!salvage) continue;
    // An entry that names no exported record would make the import refuse the whole form.
    const size_t before = entries[k].size();
    std::erase_if(entries[k], [&](const KeyEntry& e) { return exported.count(e.record) == 0; });
    if (damage != nullptr && entries[k].size() != before) {
      damage->push_back("key " + std::to_string(k + 1) + ": " +
                        std::to_string(before - entries[k].size()) +
                        " entries left out, naming no exported record");
    }
  }
  json = StoreJson(fig.record_length, keys, records, entries);
  return true;
}

std::string StoreJson(int32_t record_length, const std::vector<KeyDescriptor>& keys,
                      const std::vector<std::pair<int32_t, std::string>>& records,
                      const std::vector<std::vector<KeyEntry>>& entries) {
  std::string json = "{\"recordLength\": " + std::to_string(record_length) + ",\n \"keys\": [";
  for (size_t i = 0; i < keys.size(); ++i) {
    json += std::string(i ? ", " : "") + "{\"length\": " + std::to_string(keys[i].length) +
            ", \"duplicates\": " + (keys[i].duplicates != 0 ? "true" : "false") + "}";
  }
  json += "],\n \"records\": [";
  for (size_t i = 0; i < records.size(); ++i) {
    json += std::string(i ? ",\n  " : "\n  ") + "{\"ref\": " + std::to_string(records[i].first) +
            ", \"hex\": \"" + ToHex(records[i].second) + "\"}";
  }
  json += "],\n \"entries\": [";
  // Driven by the keys, not the entries: a key without a list still gets "[]", because import
  // demands exactly one array per key.
  for (size_t k = 0; k < keys.size(); ++k) {
    json += k ? ",\n  [" : "\n  [";
    if (k < entries.size()) {
      for (size_t i = 0; i < entries[k].size(); ++i) {
        json += std::string(i ? ", " : "") + "{\"ref\": " + std::to_string(entries[k][i].record) +
                ", \"hex\": \"" + ToHex(entries[k][i].key) + "\"}";
      }
    }
    json += "]";
  }
  json += "]}\n";
  return json;
}

// Everything up to the existence test works on the parsed tree alone, so a malformed form is
// refused before a store is created. Each refusal sets `error` and returns at once.
bool ImportStoreJson(const std::string& name, const std::string& json, std::string& error) {
  Value root;
  if (!Reader(json).Parse(root, error)) return false;
  int64_t length = 0;
  if (!Integer(root.Get("recordLength"), kMinRecordLength, 65535, length)) {
    error = "recordLength must be a whole number from 21 to 65535";
    return false;
  }
  const Value* keys = root.Get("keys");
  const Value* records = root.Get("records");
  const Value* entries = root.Get("entries");
  // The count is limited here because the keys are next copied into an array of kMaxKeys elements.
  if (keys == nullptr || keys->kind != Value::kArray || keys->a.size() > size_t(kMaxKeys) ||
      records == nullptr || records->kind != Value::kArray) {
    error = "keys (at most 10) and records must be arrays";
    return false;
  }
  KeyDescriptor d[kMaxKeys] = {};
  for (size_t i = 0; i < keys->a.size(); ++i) {
    int64_t k = 0;
    const Value* dup = keys->a[i].Get("duplicates");
    // The duplicates member is required and must be a JSON boolean; 0 or 1 is refused.
    if (!Integer(keys->a[i].Get("length"), 1, kMaxKeyLength, k) || dup == nullptr ||
        dup->kind != Value::kBool) {
      error = "key " + std::to_string(i + 1) + ": length 1 to 30 and duplicates true or false";
      return false;
    }
    d[i] = KeyDescriptor{uint8_t(k), uint8_t(dup->b ? 1 : 0)};
  }
  // Ordered by ref, which gives the highest ref from the last element, and unique, which exposes a
  // ref given twice.
  std::map<int32_t, std::string> by_ref;
  for (const Value& r : records->a) {
    int64_t ref = 0;
    std::string bytes;
    const Value* hex = r.Get("hex");
    // The hex must decode to the full record: with recordLength 21 that is 42 digits, and neither
    // padding nor cutting is done.
    if (!Integer(r.Get("ref"), 1, INT32_MAX, ref) || hex == nullptr ||
        hex->kind != Value::kString || !FromHex(hex->s, bytes) || int64_t(bytes.size()) != length) {
      error = "each record needs a ref from 1 on and hex of exactly recordLength bytes";
      return false;
    }
    if (!by_ref.emplace(int32_t(ref), bytes).second) {
      error = "record " + std::to_string(ref) + " appears twice";
      return false;
    }
  }
  std::vector<std::vector<std::pair<int32_t, std::string>>> key_entries(keys->a.size());
  // Without keys the entries member is not looked at and may be absent.
  if (!keys->a.empty()) {
    if (entries == nullptr || entries->kind != Value::kArray || entries->a.size() != keys->a.size()) {
      error = "entries must hold one array per key";
      return false;
    }
    for (size_t k = 0; k < keys->a.size(); ++k) {
      if (entries->a[k].kind != Value::kArray) {
        error = "entries of key " + std::to_string(k + 1) + " must be an array";
        return false;
      }
      for (const Value& e : entries->a[k].a) {
        int64_t ref = 0;
        std::string bytes;
        const Value* hex = e.Get("hex");
        // Unlike records, key bytes may be shorter than the declared length, but not longer.
        if (!Integer(e.Get("ref"), 1, INT32_MAX, ref) || hex == nullptr ||
            hex->kind != Value::kString || !FromHex(hex->s, bytes) || bytes.size() > d[k].length) {
          error = "key " + std::to_string(k + 1) + ": an entry needs a ref and hex of at most " +
                  std::to_string(d[k].length) + " bytes";
          return false;
        }
        // Checked against the whole record list, so an entry cannot point at a gap, which would be
        // a freed slot after the import.
        if (by_ref.count(int32_t(ref)) == 0) {
          error = "key " + std::to_string(k + 1) + ": entry names record " + std::to_string(ref) +
                  ", which is not among the records";
          return false;
        }
        key_entries[k].emplace_back(int32_t(ref), bytes);
      }
    }
  }
  const StoreNames names = SplitStoreName(name);
  if (dos::FileExists(ForceExtension(names.data, "DAT"))) {
    error = ForceExtension(names.data, "DAT") + " exists already";
    return false;
  }
  // The cache takes the heap only up to what the store's own blocks need: with nothing
  // kept back (a heap with red zones fills with frames first) StoreCreate found no room.
  constexpr int32_t kStoreBlocksReserve = 256 * 1024;
  // A page cache that already exists is used as it is; one is built only when there is none.
  if (TheEngine().cache.head == nullptr && AllocPageBuffer(kStoreBlocksReserve) < kMinFrames) {
    error = StatusText("building the page cache");
    return false;
  }
  OpenStore s;
  StoreCreate(s.h, name, int32_t(length), int16_t(keys->a.size()), d);
  if (!StoreStatus.ok) {
    error = StatusText("creating the store");
    return false;
  }
  // The result is not tested here: after a failed lock the loops below do not run, and the status
  // test after them reports it.
  StoreLock(s.h);
  // Slots 1 to the highest ref are taken in order; the gaps are freed afterwards.
  const int32_t highest = by_ref.empty() ? 0 : by_ref.rbegin()->first;
  const std::string filler(size_t(length), '\0');
  // With refs 2 and 4, slots 1 to 4 are added, 1 and 3 holding zero bytes, and the next loop
  // deletes 1 and 3. Deleting only after the last add keeps a freed slot from being handed to a
  // later record, which would shift its number.
  for (int32_t n = 1; n <= highest && StoreStatus.ok; ++n) {
    auto it = by_ref.find(n);
    int32_t got = 0;
    AddRecord(s.h, got, it == by_ref.end() ? filler.data() : it->second.data());
  }
  for (int32_t n = 1; n <= highest && StoreStatus.ok; ++n) {
    if (by_ref.count(n) == 0) DeleteRecord(s.h, n);
  }
  // Entries go in last, when the records they name are in place. A refusal is reported here with
  // its key and record, which the general message below could not tell.
  for (size_t k = 0; k < key_entries.size() && StoreStatus.ok; ++k) {
    for (const auto& [ref, bytes] : key_entries[k]) {
      AddKey(s.h, int16_t(k + 1), ref, bytes);
      if (!StoreStatus.ok) {
        error = "key " + std::to_string(k + 1) + ": entry for record " + std::to_string(ref) +
                " refused with error " + std::to_string(StoreStatus.error);
        return false;
      }
    }
  }
  if (!StoreStatus.ok) {
    error = StatusText("writing the records");
    return false;
  }
  // Closed explicitly because the destructor has no way to report a failed close.
  StoreClose(s.h);
  if (!StoreStatus.ok) {
    error = StatusText("closing the store");
    return false;
  }
  return true;
}

}  // namespace quillon::store
