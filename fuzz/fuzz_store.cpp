// Fuzz target: the keyed store over damaged files. A small valid store (two keys, a tree of
// height two, free chains in both files) is built once; each input overwrites parts of its
// data, index and shared-access files and then drives opens, searches, walks, additions,
// deletions and record reads, and runs the checker. Nothing may crash or touch memory
// outside a buffer; every failure carries an error number of a known class; a store the
// checker finds sound is never reported damaged and stays sound after the changes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "fuzz/store_fuzz_support.h"

namespace {

namespace store = quillon::store;
using quillon::fuzz::Input;
using quillon::fuzz::StoreImage;

constexpr int32_t kRecordLength = 24;
constexpr int kRecords = 160;

std::string Key1(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string Key2(uint32_t v) { return "GROUP" + std::string(1, char('0' + v % 10)); }

uint32_t g_row_size = 0;  // of the template's index file

void Build(const std::string& path) {
  store::KeyDescriptor keys[store::kMaxKeys] = {{4, 0}, {6, 1}};
  store::StoreHandle h = nullptr;
  store::StoreCreate(h, path, kRecordLength, 2, keys);
  store::StoreLock(h);
  for (uint32_t i = 1; i <= kRecords; ++i) {
    int32_t n = 0;
    std::string record(kRecordLength, char('a' + i % 26));
    store::AddRecord(h, n, record.data());
    store::AddKey(h, 1, n, Key1(i));
    store::AddKey(h, 2, n, Key2(i));
  }
  // Free record slots and enough deleted keys to free index pages.
  for (uint32_t i = 41; i <= 110; ++i) {
    store::DeleteKey(h, 1, int32_t(i), Key1(i));
    store::DeleteKey(h, 2, int32_t(i), Key2(i));
    if (i % 3 == 0) store::DeleteRecord(h, int32_t(i));
  }
  store::StoreUnlock(h);
  g_row_size = h->row_size;
  store::StoreClose(h);
  QFUZZ_CHECK(store::StoreStatus.ok, "template store built");
}

const StoreImage& Template() {
  static const StoreImage image = quillon::fuzz::BuildImage("T", Build);
  return image;
}

// The template as a journaled node left it when it died in the middle of its changes: every
// write after the first few fails, so neither the changes nor their rollback reach the disk
// and the shared-access file keeps a journal of real page and header images for the next
// open to replay.
const StoreImage& Interrupted() {
  static const StoreImage image = [] {
    const StoreImage& pristine = Template();
    const std::string path = quillon::fuzz::ScratchDir() + "template/I";
    for (int64_t after = 2; after < 60; after += 2) {
      quillon::fuzz::WriteImage(pristine, path);
      quillon::fuzz::FreshEngine(8);
      store::StoreHandle h = nullptr;
      store::StoreOpenJournaled(h, path);
      store::StoreLock(h);
      quillon::platform::dos::Fault fault;
      fault.op = quillon::platform::dos::FaultOp::kWrite;
      fault.after = after;
      fault.sticky = true;
      quillon::platform::dos::InjectFault(fault);
      for (uint32_t i = 0; i < 40; ++i) {
        int32_t n = 0;
        store::AddRecord(h, n, std::string(kRecordLength, 'j').data());
        store::AddKey(h, 1, n, Key1(5000 + i));
        store::AddKey(h, 2, n, Key2(i));
        store::DeleteKey(h, 1, int32_t(1 + i), Key1(1 + i));
      }
      quillon::platform::dos::ClearFaults();
      store::ResetEngineForTests();  // the node is gone: nothing more is written
      StoreImage left{quillon::fuzz::ReadBytes(path + ".DAT"),
                      quillon::fuzz::ReadBytes(path + ".IX"),
                      quillon::fuzz::ReadBytes(path + ".DIA")};
      store::JournalReport journal;
      std::string error;
      const bool read = store::ReadJournal(path, journal, error);
      if (read && journal.pending &&
          journal.records.size() >= 2) {
        if (std::getenv("QUILLON_FUZZ_VERBOSE") != nullptr) {
          std::fprintf(stderr, "interrupted after %lld writes: journal of %zu records\n",
                       static_cast<long long>(after), journal.records.size());
        }
        return left;
      }
    }
    return pristine;
  }();
  return image;
}


// What the run knows to be in the store: live records and the keys each carries. On a
// sound store the operations keep the callers' contract (only live records are deleted or
// rewritten, a record's keys go before it), so the checker must still find it sound; on a
// damaged one any number goes.
using Keys = std::vector<std::pair<int, std::string>>;

struct Run {
  store::StoreHandle h = nullptr;
  bool locked = false;
  bool sound = false;  // the checker found the files sound before the run
  bool damaged = false;
  bool records_fit = true;  // the data header fits the data file (DataHeaderFitsFile)
  std::map<int32_t, Keys> live;
  uint32_t next_key = 1000;
};

void Note(Run& run, const char* what) {
  if (std::getenv("QUILLON_FUZZ_VERBOSE") != nullptr) {
    std::fprintf(stderr, "%s: ok %d error %u\n", what, store::StoreStatus.ok,
                 store::StoreStatus.error);
  }
  quillon::fuzz::CheckStatus(what);
  if (store::StoreStatus.error == store::kErrDamaged) run.damaged = true;
}

std::string KeyFor(int key, uint32_t v) { return key == 1 ? Key1(v) : Key2(v); }

std::map<int32_t, Keys> TemplateContents() {
  std::map<int32_t, Keys> live;
  for (uint32_t i = 1; i <= kRecords; ++i) {
    const bool keyed = i < 41 || i > 110;
    if (!keyed && i % 3 == 0) continue;
    Keys keys;
    if (keyed) keys = {{1, Key1(i)}, {2, Key2(i)}};
    live[int32_t(i)] = keys;
  }
  return live;
}

// A live record chosen by `v` on a sound store, any number otherwise.
int32_t Pick(const Run& run, uint32_t v) {
  if (!run.sound) return int32_t(v);
  if (run.live.empty()) return 0;
  auto it = run.live.begin();
  std::advance(it, v % run.live.size());
  return it->first;
}

// Record buffers are one record length long, as the store's callers make them. A header
// whose record length is not the template's (damage) gives buffers of the length the store
// reports; one longer than any caller's record (ALLUSERS' largest is 4870 bytes) skips the
// record operations: the engine opens such a header even when the data file is far too
// short for it, and a DeleteRecord then extends the file by up to gigabytes, which would
// only slow every later input down.
constexpr int32_t kMaxBuffer = 8192;

int32_t BufferLength(store::StoreHandle h) {
  const int32_t length = store::RecordLength(h);
  quillon::fuzz::CheckStatus("RecordLength");
  return length >= store::kMinRecordLength && length <= kMaxBuffer ? length : 0;
}

void Operate(Run& run, Input& in, const std::string& path, bool journaled) {
  std::vector<uint8_t> buffer;
  if (run.h != nullptr) buffer.resize(size_t(BufferLength(run.h)));
  for (int step = 0; step < 48 && !in.empty(); ++step) {
    const uint8_t op = in.U8();
    const int key = 1 + (op >> 4) % 3;  // 3: a key number the store does not have
    const uint32_t v = in.U8();
    if (run.h == nullptr && (op & 15) != 9) continue;
    const bool record_op = (op & 15) == 3 || (op & 15) == 4 || (op & 15) == 6 || (op & 15) == 7;
    if (record_op && (buffer.empty() || !run.records_fit)) continue;
    switch (op & 15) {
      case 0: {
        int32_t record = 0;
        store::FindKey(run.h, int16_t(key), record, KeyFor(key, v));
        Note(run, "FindKey");
        break;
      }
      case 1: {
        store::ClearKey(run.h, int16_t(key));
        Note(run, "ClearKey");
        int32_t record = 0;
        std::string k;
        for (int i = 0; i < 400; ++i) {
          store::NextKey(run.h, int16_t(key), record, k);
          Note(run, "NextKey");
          if (!store::StoreStatus.ok) break;
          QFUZZ_CHECK(k.size() <= size_t(store::kMaxKeyLength), "key string length");
        }
        break;
      }
      case 2: {
        int32_t record = int32_t(v) - 8;
        std::string k = KeyFor(key, v);
        store::NextKey(run.h, int16_t(key), record, k);
        Note(run, "NextKey after a search");
        break;
      }
      case 3: {
        store::GetRecord(run.h, int32_t(int8_t(v)) + 100, buffer.data());
        Note(run, "GetRecord");
        break;
      }
      case 4: {
        int32_t n = 0;
        std::vector<uint8_t> record(buffer.size(), uint8_t(v));
        store::AddRecord(run.h, n, record.data());
        Note(run, "AddRecord");
        if (store::StoreStatus.ok) {
          Keys& keys = run.live[n];
          const std::string k1 = Key1(run.next_key++), k2 = Key2(v);
          store::AddKey(run.h, 1, n, k1);
          Note(run, "AddKey 1");
          if (store::StoreStatus.ok) keys.push_back({1, k1});
          store::AddKey(run.h, 2, n, k2);
          Note(run, "AddKey 2");
          if (store::StoreStatus.ok) keys.push_back({2, k2});
        }
        break;
      }
      case 5: {
        const std::string k = KeyFor(key, v);
        store::DeleteKey(run.h, int16_t(key), int32_t(v), k);
        Note(run, "DeleteKey");
        if (store::StoreStatus.ok) {
          auto it = run.live.find(int32_t(v));
          if (it != run.live.end()) std::erase(it->second, std::pair<int, std::string>(key, k));
        }
        break;
      }
      case 6: {
        const int32_t r = Pick(run, v);
        if (run.sound && run.live.count(r) != 0) {
          // A caller whose key is not where it should be (the patch may have changed a key
          // the checker cannot tell from another) stops before the record goes.
          bool keys_gone = true;
          Keys& keys = run.live[r];
          for (auto it = keys.begin(); it != keys.end();) {
            store::DeleteKey(run.h, int16_t(it->first), r, it->second);
            Note(run, "DeleteKey before DeleteRecord");
            if (store::StoreStatus.ok) {
              it = keys.erase(it);
            } else {
              keys_gone = false;
              ++it;
            }
          }
          if (!keys_gone) break;
        }
        store::DeleteRecord(run.h, r);
        Note(run, "DeleteRecord");
        if (store::StoreStatus.ok) run.live.erase(r);
        break;
      }
      case 7: {
        std::vector<uint8_t> record(buffer.size(), uint8_t(v ^ 0x55));
        store::PutRecord(run.h, Pick(run, v), record.data());
        Note(run, "PutRecord");
        break;
      }
      case 8: {
        if (run.locked) {
          store::StoreUnlock(run.h);
          Note(run, "StoreUnlock");
        } else {
          store::StoreLock(run.h);
          Note(run, "StoreLock");
        }
        run.locked = !run.locked && store::StoreStatus.ok;
        break;
      }
      case 9: {
        if (run.h != nullptr) {
          store::StoreClose(run.h);
          Note(run, "StoreClose");
          run.h = nullptr;
          run.locked = false;
        }
        if (journaled) {
          store::StoreOpenJournaled(run.h, path);
        } else {
          store::StoreOpen(run.h, path);
        }
        Note(run, "StoreOpen again");
        buffer.clear();
        if (run.h != nullptr) buffer.resize(size_t(BufferLength(run.h)));
        break;
      }
      default: {
        (void)store::UsedRecords(run.h);
        Note(run, "UsedRecords");
        (void)store::RecordLength(run.h);
        Note(run, "RecordLength");
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("QUILLON_SCREEN", "none", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const StoreImage& pristine = Template();
  Input in(data, size);
  const uint8_t flags = in.U8();
  const bool journaled = (flags & 1) != 0;
  const int frames = 8 + (flags >> 1) % 16;
  const int16_t network_node = (flags & 0x20) != 0 ? int16_t(1 + (flags >> 6)) : 0;
  // The patch count's top bit starts from the interrupted journaled run instead.
  const uint8_t count = in.U8();
  const int patches = (count & 0x7F) % 12;
  const bool interrupted = (count & 0x80) != 0;
  StoreImage image = interrupted ? Interrupted() : pristine;
  const bool dia_patched =
      quillon::fuzz::ApplyPatches(in, image, kRecordLength, g_row_size, patches) || interrupted;
  const std::string path = quillon::fuzz::ScratchDir() + "S";
  quillon::fuzz::WriteImage(image, path);

  quillon::fuzz::FreshEngine(frames, network_node);
  quillon::fuzz::CheckStatus("StoreInit");
  const size_t heap_start = quillon::platform::heap::MemAvail();
  Run run;
  run.live = TemplateContents();
  run.records_fit = quillon::fuzz::DataHeaderFitsFile(image);
  // A journal left in the shared-access file is replayed at open; the checker reads the
  // store without it, so its verdict only binds when the journal is untouched.
  run.sound = !dia_patched && quillon::fuzz::RunChecker(path, /*all=*/false);
  if (patches == 0 && !interrupted) QFUZZ_CHECK(run.sound, "the template store is sound");

  if (journaled) {
    store::StoreOpenJournaled(run.h, path);
  } else {
    store::StoreOpen(run.h, path);
  }
  Note(run, "StoreOpen");
  quillon::fuzz::CheckKnownFaults(image);
  if (run.sound) {
    QFUZZ_CHECK(store::StoreStatus.ok, "a sound store opens");
  }
  Operate(run, in, path, journaled);
  if (run.h != nullptr) {
    if (run.locked) {
      store::StoreUnlock(run.h);
      Note(run, "final StoreUnlock");
    }
    store::StoreClose(run.h);
    Note(run, "final StoreClose");
  }
  if (run.sound) {
    QFUZZ_CHECK(!run.damaged, "a sound store is never reported damaged");
    QFUZZ_CHECK(quillon::fuzz::RunChecker(path), "a sound store stays sound");
  } else {
    quillon::fuzz::RunChecker(path);
  }
  store::StoreCloseAll();
  if (run.h == nullptr) {
    QFUZZ_CHECK(quillon::platform::heap::MemAvail() == heap_start, "every heap block given back");
  }
  if (network_node > 0) {
    store::StoreExit();
    quillon::fuzz::CheckStatus("StoreExit");
  }
  store::ResetEngineForTests();
  quillon::fuzz::CloseStrayHandles();
  return 0;
}
