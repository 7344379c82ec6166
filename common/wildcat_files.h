// Wildcat!'s configuration files: MAKEWILD.DAT, NODEINFO.DAT, SECLEVEL.DAT and FILEAREA.DAT.
// Each record is kept whole as its bytes, so a rewritten record carries every byte this
// system does not use through unchanged; the accessors read and write the used fields at
// their offsets.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/runtime.h"

namespace quillon::node {

// MAKEWILD.DAT, record 0: the BBS's master configuration.
struct MakeWildConfig {
  static constexpr uint32_t kSize = 5379;
  std::array<uint8_t, kSize> bytes{};

  std::string FileDatabaseDirectory() const;  // 95: prefix of "ALLFILES"
  std::string UserDatabaseDirectory() const;  // 163: prefix of "ALLUSERS"
  std::string NodeInfoDirectory() const;      // 231: prefix of "NODEINFO.DAT"
  bool Network() const;                       // 380
  uint8_t OpenMode() const;                   // 381
  uint8_t DefaultNode() const;                // 794
  uint16_t HighestArea() const;               // 801
  uint16_t ExtensionCount() const;            // 803: user record = 870 + 4 * N bytes
  uint8_t FixedSpeedIndex() const;            // 5058
  uint8_t DefaultPort() const;                // 5059
  uint8_t DefaultIrq() const;                 // 5060
  uint8_t SerialOptions() const;              // 5062
  bool UseFixedSpeed() const { return (SerialOptions() & 0x01) != 0; }
  bool HardwareFlow() const { return (SerialOptions() & 0x02) != 0; }
  uint8_t FifoTrigger() const;                // 5063
  uint16_t DefaultBase() const;               // 5064

  // Writers (the BBS maker, tests). Text setters refuse text longer than the field.
  bool SetFileDatabaseDirectory(std::string_view text);
  bool SetUserDatabaseDirectory(std::string_view text);
  bool SetNodeInfoDirectory(std::string_view text);
  void SetNetwork(uint8_t flag);
  void SetOpenMode(uint8_t mode);
  void SetDefaultNode(uint8_t node);
  void SetHighestArea(uint16_t area);
  void SetExtensionCount(uint16_t count);
  void SetFixedSpeedIndex(uint8_t index);
  void SetDefaultPort(uint8_t port);
  void SetDefaultIrq(uint8_t irq);
  void SetSerialOptions(uint8_t options);
  void SetFifoTrigger(uint8_t level);
  void SetDefaultBase(uint16_t base);
};

// Capacity of the NODEINFO.DAT directory text: the next field read lies at 380.
constexpr size_t kNodeInfoDirectoryCapacity = 380 - 231 - 1;

// The fixed port-speed table: index 2 to 10; 0 for any other index.
uint32_t FixedSpeed(uint8_t index);

// NODEINFO.DAT record n (1 to 255): node n.
struct NodeInfoRecord {
  static constexpr uint32_t kSize = 238;
  static constexpr uint16_t kLocalLogon = 0x1000;
  std::array<uint8_t, kSize> bytes{};

  std::string SecurityText() const;  // 0
  std::string CallerName() const;    // 15
  std::string Location() const;      // 41
  int32_t ConnectSpeed() const;      // 118
  uint16_t LogonDate() const;        // 134: day number
  int32_t LogonTime() const;         // 136: seconds after midnight
  uint16_t Flags() const;            // 142
  bool LocalLogon() const { return (Flags() & kLocalLogon) == kLocalLogon; }

  bool SetSecurityText(std::string_view text);
  bool SetCallerName(std::string_view text);
  bool SetLocation(std::string_view text);
  void SetConnectSpeed(int32_t bps);
  void SetLogonDate(uint16_t day_number);
  void SetLogonTime(int32_t seconds);
  void SetFlags(uint16_t flags);
};

// NODEINFO.DAT record 0: the board's counters.
struct MasterInfoRecord {
  static constexpr uint32_t kSize = 238;
  std::array<uint8_t, kSize> bytes{};

  int32_t FileCount() const;       // 47
  uint16_t DownloadCount() const;  // 59
  uint16_t UploadCount() const;    // 61

  void SetFileCount(int32_t count);
  void SetDownloadCount(uint16_t count);
  void SetUploadCount(uint16_t count);
  // 32-bit and 16-bit additions that wrap as the stored widths do.
  void AddCounts(int32_t files, uint16_t downloads, uint16_t uploads);
};

// SECLEVEL.DAT: one record per security level, in any order.
struct SecLevelRecord {
  static constexpr uint32_t kSize = 592;
  // Areas 0 to 999 have a bit in each set.
  static constexpr uint16_t kMaxSetArea = 999;
  std::array<uint8_t, kSize> bytes{};

  std::string Name() const;               // 0
  bool MayDownload(uint16_t area) const;  // bit area mod 8 of byte 157 + area div 8
  bool MayUpload(uint16_t area) const;    // bit area mod 8 of byte 283 + area div 8
  uint8_t CreditFactor() const;           // 571
  uint16_t SizeValue() const;             // 590: units of 1024 bytes

  bool SetName(std::string_view name);
  void SetMayDownload(uint16_t area, bool allowed);
  void SetMayUpload(uint16_t area, bool allowed);
  void SetCreditFactor(uint8_t factor);
  void SetSizeValue(uint16_t kilobytes);
};

// FILEAREA.DAT record n - 1: file area n.
struct FileAreaRecord {
  static constexpr uint32_t kSize = 303;
  static constexpr int kDirectories = 4;
  std::array<uint8_t, kSize> bytes{};

  std::string Name() const;  // 0
  // Directory 1 (31) is the area's file directory; 2 to 4 (99, 167, 235) are used only when
  // their length is greater than 1.
  std::string Directory(int which) const;

  bool SetName(std::string_view name);
  bool SetDirectory(int which, std::string_view directory);
};

// The process-wide state of the configuration files: the open files and the records read.
struct WildcatFiles {
  platform::rt::RecordFile config_file{MakeWildConfig::kSize};
  platform::rt::RecordFile node_file{NodeInfoRecord::kSize};
  platform::rt::RecordFile sec_file{SecLevelRecord::kSize};
  platform::rt::RecordFile area_file{FileAreaRecord::kSize};

  MakeWildConfig config;
  MasterInfoRecord master;   // record 0 of NODEINFO.DAT as last read
  NodeInfoRecord node;       // this node's record as last read or written
  SecLevelRecord sec_level;  // the caller's level found by Open_SecFile
  FileAreaRecord area;       // record 0 after Open_FileFile, then ReadFileArea's

  // For the door console (Open_ConfigFile and Open_NodeFile work them out; the program
  // hands them on before it opens the console).
  uint8_t fifo_trigger = 0;
  bool hardware_flow = false;
  std::string caller_name;
  uint16_t port_speed = 0;
  bool local_logon = false;
};

WildcatFiles& Files();
// Closes every file and forgets every record: a forked child starting afresh, and tests.
void ForgetWildcatFilesState();

// The six routines. Each opens its file (deny none, file mode 64; the updates 66), ends
// the program through FatalError when it cannot be opened, with the read-failure report when
// record 0 cannot be read, and with the I/O error stop on a later seek, read or write.

// home path + "MAKEWILD.DAT": record 0 into Files().config.
void Open_ConfigFile();
// MakeWildConfig's directory + "NODEINFO.DAT": record 0 as a check, then the node's
// record; the caller's name, the port speed and the local-logon flag.
void Open_NodeFile();
// home path + "SECLEVEL.DAT": the record whose name is `level` exactly, or the file's last
// record when none is.
void Open_SecFile(std::string_view level);
// home path + "FILEAREA.DAT": record 0 as a check.
void Open_FileFile();
// Reads FILEAREA.DAT's record for area `area` (1 = record 0) into Files().area.
void ReadFileArea(uint16_t area);

// The credit to the node record: given the re-read record, the seconds by which the logon
// time moves later. The upload credit plugs in here (it reads the caller's factor from
// SECLEVEL.DAT, which it opens and closes itself).
using LogonCredit = std::function<int32_t(const NodeInfoRecord& record)>;
// Moves the logon time later by `seconds`, advancing the logon date past each midnight.
void ApplyLogonCredit(NodeInfoRecord& record, int32_t seconds);

// Re-reads the node's record, applies the credit, writes the record back. The file stays
// open. Both updates hold a byte-range lock on the record from the re-read to the write, so
// two of our nodes never lose each other's update; Wildcat! takes none and is not slowed.
void UpDateNodeFile(const LogonCredit& credit);
// Re-reads record 0, adds the counts, writes it back and closes the file.
// `apply`, when given, sees the record as re-read under the lock and answers whether the
// counts are to be added (a settlement resumed after a kill asks whether its own were).
using MasterCheck = std::function<bool(const MasterInfoRecord& record)>;
void UpDateMInfo(int32_t files_added, uint16_t downloads_added, uint16_t uploads_added,
                 const MasterCheck& apply = {});

void CloseConfigFile();
void CloseNodeFile();
void CloseSecFile();
void CloseFileFile();

// PWLIST's readers. MAKEWILD.DAT from the current directory, closed at once; NODEINFO.DAT's
// record 0 into Files().master, closed at once. Failures end the program with code 0.
void PwListReadMakeWild();
void PwListReadNodeInfo();

}  // namespace quillon::node
