// The settlement's state file: encoding, identity of the log, durable replacement.
#include "common/settlement_journal.h"

#include <csignal>
#include <cstdlib>

#include "common/node_env.h"
#include "platform/dos.h"

namespace quillon::node {

namespace dos = platform::dos;

namespace {

constexpr char kMagic[] = "QSJ1";
constexpr size_t kMaxLog = 64u << 20;    // a BIMODEM.LOG of 280,000 records
constexpr size_t kMaxState = 64u << 10;  // a record of 2339 bytes and a few texts

struct Journal {
  SettlementState state;
  bool resuming = false;
  // Set between BeginSettlement and FinishSettlement; outside that span SaveSettlement and
  // FinishSettlement do nothing.
  bool started = false;
};
Journal g_journal;

// Serves both as the log's content hash and as the state file's checksum, so a change to either
// constant makes every state file already on disk fail to decode.
uint64_t Fnv(std::string_view bytes, uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Numbers go out low byte first whatever the host's byte order, and a text is a four-byte length
// and then its bytes: "AB" becomes 02 00 00 00 41 42.
class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { Bytes(v, 2); }
  void U32(uint32_t v) { Bytes(v, 4); }
  void U64(uint64_t v) { Bytes(v, 8); }
  void Text(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  // The hash is taken before its own eight bytes are appended. Call this once, last: a second call
  // would hash the first checksum too.
  std::string Done() {
    U64(Fnv(out_));
    return out_;
  }

 private:
  void Bytes(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::string out_;
};

// The mirror of Writer. A read past the end clears ok_ for good and yields 0 or an empty text from
// then on, so a caller can read all fields and check ok() once.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  uint8_t U8() { return static_cast<uint8_t>(Bytes(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Bytes(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Bytes(4)); }
  uint64_t U64() { return Bytes(8); }
  std::string Text() {
    uint32_t n = U32();
    // at_ never passes the end, so the subtraction cannot wrap, whatever length a damaged file
    // claims.
    if (!ok_ || n > in_.size() - at_) {
      ok_ = false;
      return {};
    }
    std::string s(in_.substr(at_, n));
    at_ += n;
    return s;
  }
  bool ok() const { return ok_; }
  bool AtEnd() const { return at_ == in_.size(); }

 private:
  uint64_t Bytes(int n) {
    if (!ok_ || in_.size() - at_ < static_cast<size_t>(n)) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(in_[at_ + i])} << (8 * i);
    at_ += static_cast<size_t>(n);
    return v;
  }
  std::string_view in_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace

std::string SettlementPath(Program program) {
  return Environment().node_path +
         (program == Program::kSettleDl ? "SETTLEDL.JNL" : "SETTLEUL.JNL");
}

// Length, time, content hash and caller together decide whether a kept state belongs to this log.
// If the log cannot be read, the hash keeps its initial value.
LogIdentity IdentifyLog(const std::string& log_path, const std::string& caller) {
  LogIdentity id;
  id.caller = caller;
  dos::FileStamp(log_path, id.length, id.modified_ns);
  std::string bytes;
  if (dos::ReadWhole(log_path, bytes, kMaxLog) == dos::kOk) id.hash = Fnv(bytes);
  return id;
}

// The state file stores the program as its number, SETTLEDL 1 and SETTLEUL 2.
static_assert(static_cast<uint8_t>(Program::kSettleDl) == 1 &&
              static_cast<uint8_t>(Program::kSettleUl) == 2);

// The order of these calls is the file format and must match DecodeSettlement field by field. No
// keyword count is stored, so both sides rely on the same number of keywords. Signed values pass
// through unsigned ones unchanged: a count of -1 is stored as FF FF and read back as -1.
std::string EncodeSettlement(const SettlementState& s) {
  Writer w;
  for (const char* c = kMagic; *c != '\0'; ++c) w.U8(static_cast<uint8_t>(*c));
  w.U8(static_cast<uint8_t>(s.program));
  w.U64(s.log.length);
  w.U64(static_cast<uint64_t>(s.log.modified_ns));
  w.U64(s.log.hash);
  w.Text(s.log.caller);
  w.U32(s.next);
  w.U16(static_cast<uint16_t>(s.count));
  w.U32(s.size);
  w.U32(s.refused_size);
  w.U16(static_cast<uint16_t>(s.refused_count));
  w.U8(static_cast<uint8_t>(s.step));
  w.Text(s.description);
  w.U8(s.keywords_entered ? 1 : 0);
  for (const std::string& k : s.keywords) w.Text(k);
  w.U8(static_cast<uint8_t>(s.intent));
  w.Text(s.record);
  w.U32(static_cast<uint32_t>(s.file_size));
  w.U8(s.scan_failed ? 1 : 0);
  w.Text(s.desc_name);
  w.U32(s.activity_size);
  w.U8(static_cast<uint8_t>(s.stage));
  w.U32(static_cast<uint32_t>(s.minutes));
  w.Text(s.before);
  return w.Done();
}

// Checks the magic and the checksum before any field is read. Fields go into a local copy, so `s`
// is untouched when the result is false. The shortest input let through to the checksum is 12
// bytes, four of magic and eight of hash.
bool DecodeSettlement(std::string_view bytes, SettlementState& s) {
  if (bytes.size() < 8 + sizeof kMagic - 1 || bytes.substr(0, sizeof kMagic - 1) != kMagic) {
    return false;
  }
  std::string_view body = bytes.substr(0, bytes.size() - 8);
  Reader check(bytes.substr(bytes.size() - 8));
  if (check.U64() != Fnv(body)) return false;
  Reader r(body.substr(sizeof kMagic - 1));
  SettlementState t;
  uint8_t program = r.U8();
  if (program != 1 && program != 2) return false;
  t.program = static_cast<Program>(program);
  t.log.length = r.U64();
  t.log.modified_ns = static_cast<int64_t>(r.U64());
  t.log.hash = r.U64();
  t.log.caller = r.Text();
  t.next = r.U32();
  t.count = static_cast<int16_t>(r.U16());
  t.size = r.U32();
  t.refused_size = r.U32();
  t.refused_count = static_cast<int16_t>(r.U16());
  uint8_t step = r.U8();
  t.description = r.Text();
  t.keywords_entered = r.U8() != 0;
  for (std::string& k : t.keywords) k = r.Text();
  uint8_t intent = r.U8();
  t.record = r.Text();
  t.file_size = static_cast<int32_t>(r.U32());
  t.scan_failed = r.U8() != 0;
  t.desc_name = r.Text();
  t.activity_size = r.U32();
  uint8_t stage = r.U8();
  t.minutes = static_cast<int32_t>(r.U32());
  t.before = r.Text();
  // The raw numbers are range-checked before they become enum values, and leftover bytes are
  // refused as well as missing ones.
  if (!r.ok() || !r.AtEnd() || step > 2 || intent > 4 || stage > 7) return false;
  t.step = static_cast<RecordStep>(step);
  t.intent = static_cast<Intent>(intent);
  t.stage = static_cast<Stage>(stage);
  s = t;
  return true;
}

// Resumes the kept state only if it decodes and matches both program and log identity; otherwise
// the old file is deleted and the run starts from a new state. Nothing is written here; the first
// SaveSettlement does that. The reference is to the shared state, which the other functions also
// change.
SettlementState& BeginSettlement(Program program, const std::string& log_path,
                                 const std::string& caller) {
  g_journal = Journal{};
  g_journal.started = true;
  SettlementState& s = g_journal.state;
  s.program = program;
  s.log = IdentifyLog(log_path, caller);
  const std::string path = SettlementPath(program);
  std::string bytes;
  SettlementState kept;
  if (dos::ReadWhole(path, bytes, kMaxState) == dos::kOk && DecodeSettlement(bytes, kept) &&
      kept.program == program && kept.log == s.log) {
    s = kept;
    g_journal.resuming = true;
  } else if (dos::FileExists(path)) {
    dos::Delete(path);
  }
  return s;
}

SettlementState& Settlement() { return g_journal.state; }

SettlementState& WalkState() {
  // Without a journal each call starts over with a blank state, so a caller should hold on to the
  // reference rather than call again midway.
  if (!g_journal.started) g_journal.state = SettlementState{};
  return g_journal.state;
}
bool Resuming() { return g_journal.resuming; }

void SaveSettlement() {
  if (!g_journal.started) return;
  dos::ReplaceDurably(SettlementPath(g_journal.state.program), EncodeSettlement(g_journal.state));
  // Comes after the replacement, so a test killed here finds the new state on disk.
  KillPoint("saved");
}

namespace {

// Clears only what belongs to a single record; the totals, stage, minutes and `before` span the
// whole run and stay.
void ForgetRecord(SettlementState& s) {
  s.step = RecordStep::kNone;
  s.description.clear();
  s.keywords_entered = false;
  s.keywords = {};
  s.intent = Intent::kNone;
  s.record.clear();
  s.file_size = 0;
  s.scan_failed = false;
  s.desc_name.clear();
  s.activity_size = 0;
}

}  // namespace

// The new position and the cleared record go out in one save, along with the totals, so these must
// already include the record just settled.
void SettleRecord(uint32_t next) {
  SettlementState& s = g_journal.state;
  s.next = next;
  ForgetRecord(s);
  SaveSettlement();
}

// With next at 5 and a step kept, reaching 5 keeps the progress, while reaching 8 drops it and
// moves next to 8. This changes memory only; a later save records it.
void ReachRecord(uint32_t at) {
  SettlementState& s = g_journal.state;
  if (at != s.next && s.step != RecordStep::kNone) ForgetRecord(s);
  // Records passed over settle nothing: what is kept from here on is of this one.
  if (s.step == RecordStep::kNone) s.next = at;
}

void FinishSettlement() {
  if (!g_journal.started) return;
  const std::string path = SettlementPath(g_journal.state.program);
  if (dos::FileExists(path)) dos::Delete(path);
  // A later SaveSettlement must not bring the deleted file back.
  g_journal.started = false;
}

void ResetSettlementForTests() { g_journal = Journal{}; }

// The setting is a point's name, optionally with a pass number: "saved:3" kills at the third save,
// plain "saved" at the first. Only passes of the named point are counted. SIGKILL cannot be
// caught, so no exit handler gets to tidy up.
void KillPoint(const char* name) {
  static const char* setting = std::getenv("QUILLON_TEST_KILL_AT");
  static long passes = 0;
  if (setting == nullptr) return;
  std::string_view want(setting);
  long at = 1;
  if (size_t colon = want.find(':'); colon != std::string_view::npos) {
    at = std::strtol(std::string(want.substr(colon + 1)).c_str(), nullptr, 10);
    want = want.substr(0, colon);
  }
  if (want != name) return;
  if (++passes == at) std::raise(SIGKILL);
}

}  // namespace quillon::node
