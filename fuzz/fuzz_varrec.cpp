// Fuzz target: variable-length records over a damaged data file. A store holding records of
// one to many sections is built once; each input overwrites parts of its files, then reads
// every record into a buffer of a chosen capacity (never written past), reads parts,
// rewrites and adds records, and compares the engine's reads with the checker's own chain
// walk: both must agree on what a record holds and on whether its chain is sound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/store_fuzz_support.h"

namespace {

namespace store = quillon::store;
using quillon::fuzz::Input;
using quillon::fuzz::StoreImage;

constexpr int32_t kRecordLength = 40;  // 34 bytes in a first section, 33 in the others
constexpr uint16_t kSectionBuffer = 512;
const uint16_t kLengths[] = {0, 1, 34, 35, 67, 68, 200, 700, 2339};
std::vector<int32_t> g_numbers;  // the template's records, in kLengths' order

std::string Pattern(size_t length, uint8_t seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = char((i * 7 + 3 + seed) & 0xFF);
  return bytes;
}

void Build(const std::string& path) {
  store::KeyDescriptor keys[store::kMaxKeys] = {{8, 0}};
  store::StoreHandle h = nullptr;
  store::StoreCreate(h, path, kRecordLength, 1, keys);
  store::AllocVarRecBuffer(kSectionBuffer);
  store::StoreLock(h);
  g_numbers.clear();
  uint8_t seed = 0;
  for (uint16_t length : kLengths) {
    int32_t n = 0;
    std::string bytes = Pattern(length, seed++);
    store::AddVarRecord(h, n, bytes.data(), length);
    g_numbers.push_back(n);
  }
  // A rewrite that shrinks leaves free sections behind.
  store::PutVarRecord(h, g_numbers[7], Pattern(100, 77).data(), 100);
  store::StoreUnlock(h);
  store::StoreClose(h);
  QFUZZ_CHECK(store::StoreStatus.ok, "template store built");
}

const StoreImage& Template() {
  static const StoreImage image = quillon::fuzz::BuildImage("V", Build);
  return image;
}

// Reads record `number` with capacity `capacity` into a buffer of exactly that size and
// checks it against the checker's walk.
void ReadAndCompare(const std::string& path, store::StoreHandle h, int32_t number,
                    uint16_t capacity, bool& damaged) {
  std::unique_ptr<uint8_t[]> dest(new uint8_t[capacity]);
  uint16_t length = 0xFFFF;
  store::GetVarRecord(h, number, dest.get(), capacity, length);
  quillon::fuzz::CheckStatus("GetVarRecord");
  const store::Status got = store::StoreStatus;
  QFUZZ_CHECK(length <= capacity, "no more bytes than the capacity");
  if (got.error == store::kErrDamaged || got.error == store::kErrVarRecChain) damaged = true;

  std::string bytes, error;
  int32_t sections = 0;
  const bool walked = store::ReadVarRecordBytes(path, number, bytes, sections, error);
  if (std::getenv("QUILLON_FUZZ_VERBOSE") != nullptr) {
    std::fprintf(stderr,
                 "record %d capacity %u: engine ok %d error %u length %u; "
                 "checker %d %zu bytes %d sections %s\n",
                 number, capacity, got.ok, got.error, length, walked, bytes.size(), sections,
                 error.c_str());
  }
  // Slot 0 holds the data file's header, no record: the engine reads whatever it holds as
  // a section (as it reads any slot), the checker refuses it; neither is compared.
  if (number < 1) return;
  if (got.ok) {
    QFUZZ_CHECK(walked, "the checker walks a chain the engine read");
    QFUZZ_CHECK(bytes.size() == length, "engine and checker agree on the length");
    QFUZZ_CHECK(std::memcmp(bytes.data(), dest.get(), length) == 0,
                "engine and checker agree on the bytes");
  } else if (got.error == store::kErrVarRecTooLong) {
    QFUZZ_CHECK(length == capacity, "a cut read fills the capacity");
    if (walked) {
      // A damaged chain may end in sections holding nothing: the engine cannot know that
      // without reading past the capacity, so it reports the record as too long.
      QFUZZ_CHECK(bytes.size() >= capacity, "a cut record is not shorter than the capacity");
      QFUZZ_CHECK(std::memcmp(bytes.data(), dest.get(), capacity) == 0, "the cut bytes agree");
    }
  } else if (got.error == store::kErrVarRecChain && number > 0) {
    QFUZZ_CHECK(!walked, "the checker refuses a chain the engine refuses");
  }

  // A part read never writes past its maximum.
  const uint16_t maximum = capacity / 2;
  std::unique_ptr<uint8_t[]> part(new uint8_t[maximum]);
  store::GetVarRecordPart(h, number, part.get(), maximum);
  quillon::fuzz::CheckStatus("GetVarRecordPart");
  if (store::StoreStatus.ok && walked) {
    const size_t same = std::min<size_t>(maximum, bytes.size());
    QFUZZ_CHECK(std::memcmp(bytes.data(), part.get(), same) == 0, "part read agrees");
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
  const int patches = in.U8() % 12;
  StoreImage image = pristine;
  quillon::fuzz::ApplyPatches(in, image, kRecordLength, 6 + 62 * (8 + 9), patches);
  const std::string path = quillon::fuzz::ScratchDir() + "W";
  quillon::fuzz::WriteImage(image, path);

  quillon::fuzz::FreshEngine(8 + flags % 8);
  // The section buffer: normally 512 bytes; sometimes shorter than a record slot.
  store::AllocVarRecBuffer((flags & 0x80) != 0 ? 16 : kSectionBuffer);
  store::StoreHandle h = nullptr;
  if ((flags & 0x40) != 0) {
    store::StoreOpenJournaled(h, path);
  } else {
    store::StoreOpen(h, path);
  }
  quillon::fuzz::CheckStatus("StoreOpen");
  quillon::fuzz::CheckKnownFaults(image);
  if (patches == 0 && (flags & 0x80) == 0) {
    QFUZZ_CHECK(store::StoreStatus.ok, "the template store opens");
  }
  bool damaged = false;
  if (h != nullptr) {
    for (int32_t number : g_numbers) {
      ReadAndCompare(path, h, number, uint16_t(in.U16() % 2600), damaged);
    }
    for (int i = 0; i < 4 && !in.empty(); ++i) {
      ReadAndCompare(path, h, int32_t(int8_t(in.U8())), uint16_t(in.U16() % 2600), damaged);
    }
    if (patches == 0 && (flags & 0x80) == 0) QFUZZ_CHECK(!damaged, "the template reads whole");

    store::StoreLock(h);
    quillon::fuzz::CheckStatus("StoreLock");
    const bool records_fit = quillon::fuzz::DataHeaderFitsFile(image);
    for (int i = 0; i < 6 && !in.empty() && records_fit; ++i) {
      const uint8_t op = in.U8();
      const uint16_t length = uint16_t(in.U16() % 2400);
      const std::string bytes = Pattern(length, op);
      const int32_t number = (op & 0x80) != 0 ? int32_t(int8_t(in.U8()))
                                              : g_numbers[op % g_numbers.size()];
      if ((op & 1) != 0) {
        int32_t added = 0;
        store::AddVarRecord(h, added, bytes.data(), length);
        quillon::fuzz::CheckStatus("AddVarRecord");
        if (store::StoreStatus.ok) ReadAndCompare(path, h, added, 2600, damaged);
      } else {
        store::PutVarRecord(h, number, bytes.data(), length);
        quillon::fuzz::CheckStatus("PutVarRecord");
        if (store::StoreStatus.ok) ReadAndCompare(path, h, number, 2600, damaged);
      }
    }
    store::StoreUnlock(h);
    quillon::fuzz::CheckStatus("StoreUnlock");
    store::StoreClose(h);
    quillon::fuzz::CheckStatus("StoreClose");
  }
  quillon::fuzz::RunChecker(path);
  store::StoreCloseAll();
  store::ResetEngineForTests();
  quillon::fuzz::CloseStrayHandles();
  return 0;
}
