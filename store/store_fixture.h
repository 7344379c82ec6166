// Test fixture of the store tests: a temporary directory, a fresh engine and heap, and
// helpers to read the store's files byte by byte.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/heap.h"
#include "store/check.h"
#include "store/engine.h"
#include "store/store.h"

namespace quillon::store::testing {

// A key of 4 bytes, big-endian, so that numbers sort as numbers.
inline std::string Key4(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A program of its own: a fresh engine and heap, as a forked child or a program started
// again begins.
inline void FreshProgram() {
  ResetEngineForTests();
  platform::heap::Reset(8u << 20);
}

// The store's shared mode as node `node` of network type `type`; StoreStatus tells.
inline void JoinNetwork(int16_t node, uint8_t type = 2) {
  SetNetworkType(type);
  SetNodeNumber(node);
  StoreInit(true);
}

// A page cache of about `frames` frames; answers the number built.
inline uint16_t CacheOfFrames(size_t frames) {
  const size_t avail = platform::heap::MemAvail();
  const size_t want = frames * (kFrameBytes + 64);
  return AllocPageBuffer(int32_t(avail > want ? avail - want : 0));
}

// In a forked child: a program of its own as node `node` of network type 2 (0: single
// user) with a cache of about `frames` frames.
inline void BecomeNode(int16_t node, size_t frames) {
  FreshProgram();
  if (node > 0) JoinNetwork(node);
  CacheOfFrames(frames);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qstore-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    platform::dos::ClearFaults();
    Restart();
  }
  void TearDown() override {
    platform::dos::ClearFaults();
    ResetEngineForTests();
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The program started again: a fresh engine and heap, the engine started.
  static void Restart() {
    FreshProgram();
    StoreEngineStart();
  }

  static std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Poke(const std::string& path, uint64_t offset, const std::string& bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
  }
  // An empty journal: the shared-access file's lock byte alone, or the end mark at offset
  // 1, whatever follows it (the node slots, or a journal cut off at its first record).
  static bool EmptyJournal(const std::string& dia) {
    return dia.size() == 1 || (dia.size() >= 3 && uint8_t(dia[1]) == 0xD0 && dia[2] == 7);
  }
  static std::string Le32(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char(uint32_t(v) >> (8 * i));
    return s;
  }
  static int32_t I32At(const std::string& b, size_t off) {
    return int32_t(uint32_t(uint8_t(b[off])) | uint32_t(uint8_t(b[off + 1])) << 8 |
                   uint32_t(uint8_t(b[off + 2])) << 16 | uint32_t(uint8_t(b[off + 3])) << 24);
  }

  // A cache of about `frames` frames.
  static uint16_t Cache(size_t frames) { return CacheOfFrames(frames); }

  void Create(StoreHandle& h, const std::string& name, int32_t length,
              std::vector<KeyDescriptor> keys) {
    KeyDescriptor d[kMaxKeys] = {};
    for (size_t i = 0; i < keys.size() && i < kMaxKeys; ++i) d[i] = keys[i];
    StoreCreate(h, Path(name), length, int16_t(keys.size()), d);
  }

  std::string dir_;
};

}  // namespace quillon::store::testing
