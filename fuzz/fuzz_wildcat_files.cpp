// Fuzz target: Wildcat!'s configuration records (MAKEWILD.DAT, NODEINFO.DAT, SECLEVEL.DAT,
// FILEAREA.DAT) over arbitrary bytes. Text fields never come back longer than their slots,
// what a reader answers can be written back unchanged without touching any other byte, and
// the security-level search over an arbitrary SECLEVEL.DAT finds the record it promises.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/node_env.h"
#include "common/wildcat_files.h"
#include "fuzz/fuzz_support.h"
#include "platform/testing.h"

namespace {

namespace node = quillon::node;
using quillon::fuzz::Input;

// Copies at most one record's worth of bytes: a longer input is cut, and a shorter one leaves the
// remaining bytes as the record's constructor set them. The checks below also use it to build the
// record they expect, apart from the code that reads the files.
template <typename Record>
Record Fill(std::string_view bytes) {
  Record r;
  std::memcpy(r.bytes.data(), bytes.data(), std::min(bytes.size(), r.bytes.size()));
  return r;
}

// A text field read back is at most `capacity` long, and writing it back changes nothing.
template <typename Record, typename Get, typename Set>
void CheckText(const Record& r, size_t capacity, Get get, Set set, const char* what) {
  // The setters work on copies, so `r` stays the reference for both byte comparisons.
  std::string text = get(r);
  QFUZZ_CHECK(text.size() <= capacity, what);
  Record copy = r;
  QFUZZ_CHECK(set(copy, text), what);
  QFUZZ_CHECK(get(copy) == text, what);
  // Only the field itself (its length byte and slots) may change.
  size_t first = copy.bytes.size(), last = 0;
  // `first` starts one past the last index, so a write that changed nothing leaves it at the
  // record size and passes the check below without looking at `last`.
  for (size_t i = 0; i < copy.bytes.size(); ++i) {
    if (copy.bytes[i] != r.bytes[i]) first = std::min(first, i), last = i;
  }
  // A field is one length byte plus `capacity` slots. With 14 slots that is 15 bytes, so the first
  // and last changed positions may lie at most 14 apart.
  QFUZZ_CHECK(first == copy.bytes.size() || last - first <= capacity, what);
  // A text one longer than the slots is refused and nothing is written.
  Record refused = r;
  // One character over is the smallest length that must be refused, which catches a bound that is
  // off by one.
  QFUZZ_CHECK(!set(refused, std::string(capacity + 1, 'X')), what);
  QFUZZ_CHECK(refused.bytes == r.bytes, what);
}

void CheckMakeWild(std::string_view bytes) {
  // Besides the three text fields and the speed table, the other getters are called with their
  // results thrown away: running them on arbitrary bytes is the whole test.
  auto r = Fill<node::MakeWildConfig>(bytes);
  CheckText(r, 67, [](const auto& x) { return x.FileDatabaseDirectory(); },
            [](auto& x, std::string_view t) { return x.SetFileDatabaseDirectory(t); },
            "file database directory");
  CheckText(r, 67, [](const auto& x) { return x.UserDatabaseDirectory(); },
            [](auto& x, std::string_view t) { return x.SetUserDatabaseDirectory(t); },
            "user database directory");
  CheckText(r, node::kNodeInfoDirectoryCapacity,
            [](const auto& x) { return x.NodeInfoDirectory(); },
            [](auto& x, std::string_view t) { return x.SetNodeInfoDirectory(t); },
            "node info directory");
  const uint32_t speed = node::FixedSpeed(r.FixedSpeedIndex());
  QFUZZ_CHECK(speed == 0 || (speed >= 300 && speed <= 57600), "fixed speed");
  // Exactly the indexes 2 to 10 have a speed. Index 7 must give a nonzero one, while 0, 1 and 11
  // must give 0.
  QFUZZ_CHECK((speed == 0) == (r.FixedSpeedIndex() < 2 || r.FixedSpeedIndex() > 10),
              "fixed speed table");
  (void)r.Network();
  (void)r.OpenMode();
  (void)r.DefaultNode();
  (void)r.HighestArea();
  (void)r.ExtensionCount();
  (void)r.DefaultPort();
  (void)r.DefaultIrq();
  (void)r.UseFixedSpeed();
  (void)r.HardwareFlow();
  (void)r.FifoTrigger();
  (void)r.DefaultBase();
}

void CheckNodeInfo(std::string_view bytes, Input& in) {
  // The parameters are drawn in a fixed order: credit seconds, files, downloads, uploads. The
  // nodeinfo seed in fuzz/seed_maker.cpp lays them out the same way, so both must change together.
  auto r = Fill<node::NodeInfoRecord>(bytes);
  CheckText(r, 14, [](const auto& x) { return x.SecurityText(); },
            [](auto& x, std::string_view t) { return x.SetSecurityText(t); }, "security text");
  CheckText(r, 25, [](const auto& x) { return x.CallerName(); },
            [](auto& x, std::string_view t) { return x.SetCallerName(t); }, "caller name");
  CheckText(r, 76, [](const auto& x) { return x.Location(); },
            [](auto& x, std::string_view t) { return x.SetLocation(t); }, "location");
  (void)r.ConnectSpeed();
  (void)r.LocalLogon();

  // The logon credit: a valid logon time stays within the day, the date moves on by the
  // days passed.
  const int32_t seconds = static_cast<int32_t>(in.U32() % (10 * 86400));
  // Time and date are taken before ApplyLogonCredit overwrites them in the record.
  const int32_t time = r.LogonTime();
  const uint16_t date = r.LogonDate();
  node::ApplyLogonCredit(r, seconds);
  // A stored time outside 0 to 86399 still goes through ApplyLogonCredit, but no result is
  // demanded for it.
  if (time >= 0 && time < 86400) {
    // Time 86000 plus 259700 seconds makes 345700, which is 4 whole days and 100 seconds: the date
    // must move on by 4 and the time become 100.
    const int64_t total = int64_t(time) + seconds;
    QFUZZ_CHECK(r.LogonTime() == total % 86400, "credited time of day");
    // The date is a 16-bit day number, so the expected value wraps as well: 65535 plus one day is
    // 0.
    QFUZZ_CHECK(r.LogonDate() == static_cast<uint16_t>(date + total / 86400), "credited date");
  }

  // The same input bytes are now read as the master record, independent of the changes made to `r`
  // above.
  auto m = Fill<node::MasterInfoRecord>(bytes);
  const int32_t files = static_cast<int32_t>(in.U32());
  const uint16_t downloads = in.U16(), uploads = in.U16();
  // The count is compared as unsigned because unsigned addition wraps by definition, whereas
  // overflow of a signed sum would be undefined behaviour in the check itself.
  const uint32_t before_files = static_cast<uint32_t>(m.FileCount());
  const uint16_t before_dl = m.DownloadCount(), before_ul = m.UploadCount();
  m.AddCounts(files, downloads, uploads);
  QFUZZ_CHECK(static_cast<uint32_t>(m.FileCount()) == before_files + static_cast<uint32_t>(files),
              "file count wraps at 32 bits");
  QFUZZ_CHECK(m.DownloadCount() == static_cast<uint16_t>(before_dl + downloads),
              "download count wraps at 16 bits");
  QFUZZ_CHECK(m.UploadCount() == static_cast<uint16_t>(before_ul + uploads),
              "upload count wraps at 16 bits");
}

void CheckSecLevel(const node::SecLevelRecord& r) {
  CheckText(r, 155, [](const auto& x) { return x.Name(); },
            [](auto& x, std::string_view t) { return x.SetName(t); }, "level name");
  // The step of 7 shares no factor with 8, so the visited areas pass through every bit position of
  // a byte (0, 7, 6, 5 and so on) without trying each area. The last one, 1099, tests the refusal
  // beyond the sets.
  for (uint16_t area = 0; area <= 1100; area += 7) {
    if (area > node::SecLevelRecord::kMaxSetArea) {
      QFUZZ_CHECK(!r.MayDownload(area) && !r.MayUpload(area), "no area beyond the sets");
      continue;
    }
    // The bit is worked out from the raw bytes, apart from the getters. Area 21 is bit 5 of the
    // set's third byte, that is byte 159 for downloads and byte 285 for uploads.
    const bool down = ((r.bytes[157 + area / 8] >> (area % 8)) & 1) != 0;
    const bool up = ((r.bytes[283 + area / 8] >> (area % 8)) & 1) != 0;
    QFUZZ_CHECK(r.MayDownload(area) == down, "download bit");
    QFUZZ_CHECK(r.MayUpload(area) == up, "upload bit");
  }
  (void)r.CreditFactor();
  (void)r.SizeValue();
}

void CheckFileArea(const node::FileAreaRecord& r) {
  CheckText(r, 30, [](const auto& x) { return x.Name(); },
            [](auto& x, std::string_view t) { return x.SetName(t); }, "area name");
  // The loop runs one step past each end, so 0 and kDirectories + 1 test that a number outside the
  // range gives an empty string.
  for (int which = 0; which <= node::FileAreaRecord::kDirectories + 1; ++which) {
    std::string dir = r.Directory(which);
    if (which < 1 || which > node::FileAreaRecord::kDirectories) {
      QFUZZ_CHECK(dir.empty(), "no directory outside 1 to 4");
      continue;
    }
    QFUZZ_CHECK(dir.size() <= 67, "directory length");
  }
}

// SECLEVEL.DAT made of the input: Open_SecFile must leave the first record named `level`,
// or the last whole record when none is.
void CheckSecSearch(std::string_view file, Input& in) {
  const size_t kSize = node::SecLevelRecord::kSize;
  // Only whole records count. Leftover bytes are still written to the file, so the search also
  // meets a partial record at its end.
  const size_t records = file.size() / kSize;
  if (records == 0) return;  // no record 0: the program ends, by design
  std::vector<node::SecLevelRecord> all;
  for (size_t i = 0; i < records; ++i) {
    all.push_back(Fill<node::SecLevelRecord>(file.substr(i * kSize, kSize)));
    CheckSecLevel(all.back());
  }
  // With 3 records, a pick of 0 to 2 searches for that record's own name and 3 takes a name from
  // the input, which will usually match nothing.
  const uint8_t pick = in.U8();
  std::string level = pick % (records + 1) == records ? std::string(in.Bytes(12))
                                                     : all[pick % (records + 1)].Name();
  size_t expected = records - 1;
  for (size_t i = 0; i < records; ++i) {
    // Several records may share a name, so the picked index is not simply the expected one: the
    // first match counts.
    if (all[i].Name() == level) {
      expected = i;
      break;
    }
  }
  const std::string& dir = quillon::fuzz::ScratchDir();
  quillon::platform::testing::WriteFile(dir + "SECLEVEL.DAT", std::string(file));
  // One process runs many inputs, so state kept from the previous one is dropped before the home
  // path is set.
  node::ForgetEnvironmentState();
  node::ForgetWildcatFilesState();
  node::Environment().home_path = dir;
  node::Open_SecFile(level);
  // Whole records are compared, because a duplicate with the same name could otherwise pass for
  // the right one.
  QFUZZ_CHECK(node::Files().sec_level.bytes == all[expected].bytes, "level found");
  node::CloseSecFile();

  // FILEAREA.DAT of the same bytes: every area number's record reads back as it stands.
  const size_t area_records = file.size() / node::FileAreaRecord::kSize;
  quillon::platform::testing::WriteFile(dir + "FILEAREA.DAT", std::string(file));
  node::Open_FileFile();
  // Area numbers start at 1, so area 1 is record 0. The modulo needs `area_records` above zero,
  // which the early return gives as long as a FileAreaRecord is no larger than a SecLevelRecord.
  const uint16_t area = static_cast<uint16_t>(1 + in.U8() % area_records);
  node::ReadFileArea(area);
  auto expected_area = Fill<node::FileAreaRecord>(
      file.substr((area - 1u) * size_t(node::FileAreaRecord::kSize), node::FileAreaRecord::kSize));
  QFUZZ_CHECK(node::Files().area.bytes == expected_area.bytes, "area record read");
  node::CloseFileFile();
}

// NODEINFO.DAT made of the input, read by Open_NodeFile and updated by UpDateNodeFile and
// UpDateMInfo: the caller's facts come from the node's record, and the updates change the
// counted fields of records n and 0 and not one other byte of the file.
void CheckNodeFile(std::string_view file, Input& in) {
  const size_t kSize = node::NodeInfoRecord::kSize;
  const size_t records = file.size() / kSize;
  if (records < 2) return;  // no node record: the program ends, by design
  const std::string& dir = quillon::fuzz::ScratchDir();
  node::MakeWildConfig config;
  // One byte sets both options: the low two bits are the serial options, the upper six the speed
  // index. The value 29 means options 1 and index 7.
  const uint8_t options = in.U8();
  config.SetSerialOptions(options & 3);
  config.SetFixedSpeedIndex(options >> 2);
  config.SetNodeInfoDirectory(dir);
  quillon::platform::testing::WriteFile(
      dir + "MAKEWILD.DAT",
      std::string(reinterpret_cast<const char*>(config.bytes.data()), config.bytes.size()));
  quillon::platform::testing::WriteFile(dir + "NODEINFO.DAT", std::string(file));
  node::ForgetEnvironmentState();
  node::ForgetWildcatFilesState();
  // Record 0 is the master record, so the node number runs from 1 to the last whole record, capped
  // at 255 to fit its byte.
  const auto number = static_cast<uint8_t>(1 + in.U8() % std::min<size_t>(records - 1, 255));
  node::Environment().home_path = dir;
  node::Environment().node_number = number;

  // The configuration is opened first, since the port speed checked below depends on it as well as
  // on the node record.
  node::Open_ConfigFile();
  node::Open_NodeFile();
  const node::WildcatFiles& f = node::Files();
  const auto record = Fill<node::NodeInfoRecord>(file.substr(number * kSize, kSize));
  QFUZZ_CHECK(f.master.bytes == Fill<node::MasterInfoRecord>(file.substr(0, kSize)).bytes,
              "record 0 read");
  QFUZZ_CHECK(f.node.bytes == record.bytes, "node record read");
  QFUZZ_CHECK(f.caller_name == record.CallerName() && f.caller_name.size() <= 25, "caller name");
  QFUZZ_CHECK(f.local_logon == record.LocalLogon(), "local logon");
  const uint32_t fixed = (options & 1) != 0 ? node::FixedSpeed(options >> 2) : 0;
  const int32_t connect = record.ConnectSpeed();
  // A fixed speed wins only if option bit 0 is set and its index has a speed. Otherwise the
  // record's connect speed is used if it fits 16 bits: 14400 stays, while 115200 and negative
  // values give 0.
  const uint32_t speed = fixed != 0 ? fixed : connect >= 0 && connect <= 0xFFFF ? connect : 0;
  QFUZZ_CHECK(f.port_speed == speed, "port speed");

  const int32_t seconds = static_cast<int32_t>(in.U32() % (3 * 86400));
  const int32_t files = static_cast<int32_t>(in.U32());
  const uint16_t downloads = in.U16(), uploads = in.U16();
  // The credit comes from the callback, so the result does not hang on the clock and can be
  // predicted below.
  node::UpDateNodeFile([&](const node::NodeInfoRecord&) { return seconds; });
  node::UpDateMInfo(files, downloads, uploads);
  node::CloseNodeFile();
  node::CloseConfigFile();

  // The expected file starts as the whole input, including any partial record at the end, and both
  // replacements keep its length. A stray write anywhere therefore shows up in the comparison.
  std::string expected(file);
  auto credited = record;
  node::ApplyLogonCredit(credited, seconds);
  expected.replace(number * kSize, kSize,
                   std::string(reinterpret_cast<const char*>(credited.bytes.data()), kSize));
  auto master = Fill<node::MasterInfoRecord>(expected.substr(0, kSize));
  master.AddCounts(files, downloads, uploads);
  expected.replace(0, kSize, std::string(reinterpret_cast<const char*>(master.bytes.data()), kSize));
  QFUZZ_CHECK(quillon::platform::testing::ReadFile(dir + "NODEINFO.DAT") == expected,
              "the updates change only the counted fields");
}

}  // namespace

// libFuzzer calls this once before the first input, so the setting is in place before any target
// code runs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("QUILLON_SCREEN", "none", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t which = in.U8();
  const uint8_t tail_bytes = in.U8();  // parameters taken from the end of the input
  std::string_view rest = in.Rest();
  // The parameters come off the end, so the record bytes keep their offsets. If 100 bytes are left
  // and the count byte is 20, the body is 80 bytes; the count is at most 31 and never more than is
  // there.
  const size_t params = std::min<size_t>(tail_bytes % 32, rest.size());
  std::string_view body = rest.substr(0, rest.size() - params);
  Input tail(reinterpret_cast<const uint8_t*>(rest.data() + body.size()), params);
  switch (which % 5) {
    case 0:
      CheckMakeWild(body);
      break;
    case 1:
      CheckNodeInfo(body, tail);
      break;
    case 2:
      // The single record is checked even when the body is too short for a whole one, a case in
      // which CheckSecSearch returns at once.
      CheckSecLevel(Fill<node::SecLevelRecord>(body));
      CheckSecSearch(body, tail);
      break;
    case 3:
      CheckFileArea(Fill<node::FileAreaRecord>(body));
      break;
    default:
      CheckNodeFile(body, tail);
      break;
  }
  quillon::fuzz::CloseStrayHandles();
  return 0;
}
