// Tests of the JSON form: a store exported, imported elsewhere and exported again is the
// same; gaps keep their record numbers; bad input is refused with nothing written.
#include <gtest/gtest.h>

#include "store/store_fixture.h"
#include "store/transfer.h"

namespace quillon::store::testing {
namespace {

TEST_F(StoreTest, ExportImportRoundTrip) {
  ASSERT_GE(Cache(16), 8);
  StoreHandle h = nullptr;
  Create(h, "A", 24, {{5, 0}, {3, 1}});
  StoreLock(h);
  for (int i = 1; i <= 200; ++i) {
    int32_t n = 0;
    std::string rec(24, char(i));
    AddRecord(h, n, rec.data());
    AddKey(h, 1, n, "k" + std::to_string(i));
    AddKey(h, 2, n, std::string(1, char('a' + i % 3)));
  }
  for (int n : {7, 3, 150}) {
    DeleteRecord(h, n);
    DeleteKey(h, 1, n, "k" + std::to_string(n));
    DeleteKey(h, 2, n, std::string(1, char('a' + n % 3)));
  }
  StoreClose(h);
  std::string json, error;
  ASSERT_TRUE(ExportStoreJson(Path("A"), json, error)) << error;
  EXPECT_NE(json.find("\"recordLength\": 24"), std::string::npos);
  ASSERT_TRUE(ImportStoreJson(Path("B"), json, error)) << error;
  EXPECT_TRUE(CheckStore(Path("B")).Clean());
  std::string again;
  ASSERT_TRUE(ExportStoreJson(Path("B"), again, error)) << error;
  EXPECT_EQ(again, json);
  EXPECT_FALSE(ImportStoreJson(Path("B"), json, error));  // exists already
}

// An index page zeroed: an export would hold only the entries the tree still reaches, and
// an import of it would give a store that check calls clean. The export is refused; asked
// to salvage, it exports what it can read and lists the damage.
TEST_F(StoreTest, ExportRefusesADamagedStoreUnlessAskedToSalvage) {
  ASSERT_GE(Cache(16), 8);
  StoreHandle h = nullptr;
  Create(h, "D", 24, {{5, 0}});
  StoreLock(h);
  for (int i = 1; i <= 300; ++i) {
    int32_t n = 0;
    AddRecord(h, n, std::string(24, char(i)).data());
    char key[8];
    std::snprintf(key, sizeof key, "k%04d", i);
    AddKey(h, 1, n, key);
  }
  StoreClose(h);
  ASSERT_TRUE(CheckStore(Path("D")).Clean());
  const std::string ix = Bytes(Path("D.IX"));
  const uint32_t page = 62 * 5 + 564;
  Poke(Path("D.IX"), 2 * page + 6, std::string(page - 6, '\0'));  // page 2's items
  std::string json, error;
  EXPECT_FALSE(ExportStoreJson(Path("D"), json, error));
  EXPECT_NE(error.find("does not pass check"), std::string::npos) << error;
  EXPECT_TRUE(json.empty());
  std::vector<std::string> damage;
  ASSERT_TRUE(ExportStoreJson(Path("D"), json, error, true, &damage)) << error;
  EXPECT_FALSE(damage.empty());
  EXPECT_NE(json.find("\"records\""), std::string::npos);
  // A pending journal is refused too: the files do not yet say what the store holds.
  Poke(Path("D.IX"), 0, ix);
  ASSERT_TRUE(CheckStore(Path("D")).Clean());
  Poke(Path("D.DIA"), 1, std::string("\x11\x22", 2));
  EXPECT_FALSE(ExportStoreJson(Path("D"), json, error));
  EXPECT_NE(error.find("journal"), std::string::npos) << error;
}

// A store of no known layout cut short in the middle of a slot, or with its free chain
// broken: the salvage exports every record slot the file still holds whole, leaves out
// the key entries that name slots it could not export, and the form imports.
TEST_F(StoreTest, SalvageExportsEveryWholeSlotOfACutStore) {
  ASSERT_GE(Cache(16), 8);
  StoreHandle h = nullptr;
  Create(h, "S", 24, {{5, 0}});
  StoreLock(h);
  for (int i = 1; i <= 100; ++i) {
    int32_t n = 0;
    AddRecord(h, n, std::string(24, char(i)).data());
    AddKey(h, 1, n, "k" + std::to_string(i));
  }
  DeleteRecord(h, 10);
  DeleteKey(h, 1, 10, "k10");
  StoreClose(h);
  const std::string whole = Bytes(Path("S.DAT"));
  const struct {
    const char* what;
    size_t length;        // of the data file
    int32_t free_head;    // written into the header
    size_t records;       // slots exported
  } cases[] = {{"cut in the middle of slot 91", 91 * 24 + 10, 10, 89},
               {"free chain head beyond the file", whole.size(), 5000, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dat = whole.substr(0, c.length);
    dat.replace(0, 4, std::string(reinterpret_cast<const char*>(&c.free_head), 4));
    Poke(Path("S.DAT"), 0, dat);
    std::filesystem::resize_file(Path("S.DAT"), dat.size());
    std::string json, error;
    EXPECT_FALSE(ExportStoreJson(Path("S"), json, error));
    std::vector<std::string> damage;
    ASSERT_TRUE(ExportStoreJson(Path("S"), json, error, true, &damage)) << error;
    size_t records = 0, at = json.find("\"records\"");
    const size_t entries = json.find("\"entries\"");
    for (; (at = json.find("\"ref\"", at + 1)) < entries;) ++records;
    EXPECT_EQ(records, c.records);
    // Slot 90 is the last whole one; it is exported byte for byte.
    std::string hex;
    for (int i = 0; i < 24; ++i) hex += "5a";
    EXPECT_NE(json.find("{\"ref\": 90, \"hex\": \"" + hex + "\"}"), std::string::npos);
    std::filesystem::remove(Path("T.DAT"));
    std::filesystem::remove(Path("T.IX"));
    std::filesystem::remove(Path("T.DIA"));
    ASSERT_TRUE(ImportStoreJson(Path("T"), json, error)) << error;
    EXPECT_TRUE(CheckStore(Path("T")).Clean());
  }
}

TEST_F(StoreTest, ImportRefusesBadInput) {
  const char* cases[] = {
      "",
      "{\"recordLength\": 20, \"keys\": [], \"records\": []}",
      "{\"recordLength\": 21, \"keys\": [{\"length\": 31, \"duplicates\": false}], "
      "\"records\": [], \"entries\": [[]]}",
      "{\"recordLength\": 21, \"keys\": [], \"records\": [{\"ref\": 1, \"hex\": \"00\"}]}",
      "{\"recordLength\": 21, \"keys\": [{\"length\": 2, \"duplicates\": false}], "
      "\"records\": [], \"entries\": [[{\"ref\": 4, \"hex\": \"0102\"}]]}",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
  };
  for (const char* c : cases) {
    std::string error;
    EXPECT_FALSE(ImportStoreJson(Path("C"), c, error)) << c;
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(std::filesystem::exists(Path("C.DAT"))) << c;
  }
}

}  // namespace
}  // namespace quillon::store::testing
