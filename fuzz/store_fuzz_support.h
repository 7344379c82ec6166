// Shared pieces of the two store targets: a pristine store built once per process and kept
// as bytes, the fuzz input's patches laid over those bytes, and a fresh engine per input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/heap.h"
#include "platform/testing.h"
#include "store/check.h"
#include "store/engine.h"
#include "store/store.h"

namespace quillon::fuzz {

// The bytes of a store's three files.
struct StoreImage {
  std::string dat, ix, dia;
};

constexpr size_t kFuzzHeap = 4u << 20;

// A fresh engine on a fresh heap, with a cache of about `frames` page frames (at least 8).
// With `network_node` above 0 the engine runs network type 2 as that node, so opens, locks
// and unlocks go through the shared-access file's regions.
inline void FreshEngine(int frames, int16_t network_node = 0) {
  store::ResetEngineForTests();
  platform::heap::Reset(kFuzzHeap);
  store::StoreEngineStart();
  if (network_node > 0) {
    store::SetNetworkType(2);
    store::SetNodeNumber(network_node);
    store::StoreInit(true);
  }
  const size_t avail = platform::heap::MemAvail();
  const size_t want = size_t(frames) * store::kFrameBytes + size_t(frames) * 64;
  store::AllocPageBuffer(int32_t(avail > want ? avail - want : 0));
}

inline std::string ReadBytes(const std::string& path) {
  return platform::testing::ReadFile(path);
}

// Builds a store with `build` in a directory of its own and keeps its files' bytes.
inline StoreImage BuildImage(const std::string& name,
                             const std::function<void(const std::string& path)>& build) {
  const std::string dir = ScratchDir() + "template/";
  platform::dos::MakeDirectory(dir);
  FreshEngine(16);
  build(dir + name);
  StoreImage image;
  image.dat = ReadBytes(dir + name + ".DAT");
  image.ix = ReadBytes(dir + name + ".IX");
  image.dia = ReadBytes(dir + name + ".DIA");
  store::ResetEngineForTests();
  return image;
}

// One patch of the input over one of the three files:
//   selector: bits 0-1 file (0 .DAT, 1 .IX, 2 .DIA), bits 2-3 what:
//     0 bytes at an offset, 1 bytes in a row (record slot or index row: the row from the
//     offset's high bits, the place in it from 16 more bits),
//     2 cut or extend the file to the offset, 3 a small 32-bit number at the offset
//   offset: 24 bits (modulo the file length + 64), then the count and bytes, or the number.
// Answers whether the .DIA file was touched.
inline bool ApplyPatches(Input& in, StoreImage& image, uint32_t dat_row, uint32_t ix_row,
                         int count) {
  bool dia = false;
  for (int i = 0; i < count && !in.empty(); ++i) {
    const uint8_t selector = in.U8();
    std::string* file = nullptr;
    uint32_t row_size = 16;
    switch (selector & 3) {
      case 0: file = &image.dat, row_size = dat_row; break;
      case 1: file = &image.ix, row_size = ix_row; break;
      default: file = &image.dia; dia = true; break;
    }
    if (row_size == 0) row_size = 1;
    const uint32_t raw = in.U16() | (uint32_t(in.U8()) << 16);
    const uint32_t limit = uint32_t(file->size()) + 64;
    uint32_t offset = raw % limit;
    std::string bytes;
    switch ((selector >> 2) & 3) {
      case 0:
        bytes = std::string(in.Bytes(in.U8() % 40));
        break;
      case 1: {
        // A row (page or record slot) and a place inside it.
        const uint32_t row = (raw >> 8) % (uint32_t(file->size()) / row_size + 2);
        offset = row * row_size + in.U16() % row_size;
        bytes = std::string(in.Bytes(in.U8() % 40));
        break;
      }
      case 2:
        file->resize(offset, '\0');
        continue;
      default: {
        // Counts and links: small numbers, -1 and a few past the end.
        const int32_t v = int32_t(int8_t(in.U8()));
        for (int b = 0; b < 4; ++b) bytes += char(uint32_t(v) >> (8 * b));
        break;
      }
    }
    if (std::getenv("QUILLON_FUZZ_VERBOSE") != nullptr) {
      std::fprintf(stderr, "patch file %d at %u: %zu bytes\n", selector & 3, offset, bytes.size());
    }
    if (offset + bytes.size() > file->size()) file->resize(offset + bytes.size(), '\0');
    file->replace(offset, bytes.size(), bytes);
  }
  return dia;
}

// Whether the data file holds every slot its header counts (highest + 1 slots of the
// record length), as every data file the engine wrote does. The open refuses a header that
// claims more (a damaged highest record number or record length): its next AddRecord,
// DeleteRecord or PutRecord would write up to gigabytes past the end of the file. The
// targets also leave the record-changing operations out on such a header, in case a
// change ever lets one through, so that they do not fill the disk.
inline bool DataHeaderFitsFile(const StoreImage& image) {
  if (image.dat.size() < 21) return true;  // refused at open
  auto i32 = [&](size_t at) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = v << 8 | uint8_t(image.dat[at + size_t(b)]);
    return int64_t(int32_t(v));
  };
  const int64_t highest = i32(8), length = i32(12);
  if (highest < 0 || length < store::kMinRecordLength) return true;  // refused at open
  return (highest + 1) * length <= int64_t(image.dat.size());
}

// A store whose data header the file cannot hold must not open.
inline void CheckKnownFaults(const StoreImage& image) {
  if (store::StoreStatus.ok) {
    QFUZZ_CHECK(DataHeaderFitsFile(image), "a data header the file cannot hold is refused");
  }
}

inline void WriteImage(const StoreImage& image, const std::string& path) {
  platform::testing::WriteFile(path + ".DAT", image.dat);
  platform::testing::WriteFile(path + ".IX", image.ix);
  if (!image.dia.empty()) {
    platform::testing::WriteFile(path + ".DIA", image.dia);
  } else {
    platform::dos::Delete(path + ".DIA");
  }
}

// Every failed store operation leaves an error number of a known class.
inline void CheckStatus(const char* what) {
  if (store::StoreStatus.ok) {
    QFUZZ_CHECK(store::StoreStatus.error == 0, what);
  } else {
    const int c = store::ClassOf(store::StoreStatus.error);
    QFUZZ_CHECK(c >= 1 && c <= 4, what);
  }
}

// The checker's readers on whatever the files hold: answers, never a crash.
// `all`: every reader, not only the whole check.
inline bool RunChecker(const std::string& name, bool all = true) {
  store::CheckReport report = store::CheckStore(name);
  if (std::getenv("QUILLON_FUZZ_VERBOSE") != nullptr) {
    for (const std::string& problem : report.problems) {
      std::fprintf(stderr, "checker: %s\n", problem.c_str());
    }
  }
  if (!all) return report.Clean();
  std::string error;
  store::StoreFigures figures;
  store::ReadStoreFigures(name, figures, error);
  for (int key = 0; key <= int(figures.keys.size()) + 1 && key <= store::kMaxKeys + 1; ++key) {
    std::vector<store::KeyEntry> entries;
    store::ReadKeyEntries(name, key, entries, error);
  }
  std::vector<std::pair<int32_t, std::string>> records;
  store::ReadLiveRecords(name, records, error);
  store::JournalReport journal;
  store::ReadJournal(name, journal, error);
  return report.Clean();
}

}  // namespace quillon::fuzz
