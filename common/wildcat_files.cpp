// Wildcat!'s configuration files: the records' fields and the six routines that open, read
// and update them.
#include "common/wildcat_files.h"

#include "common/messages.h"
#include "common/node_env.h"
#include "common/record_fields.h"
#include "platform/dos.h"
#include "platform/idle.h"

namespace quillon::node {

namespace rt = platform::rt;
namespace dos = platform::dos;
using fields::I32;
using fields::PutI32;
using fields::PutText;
using fields::PutU16;
using fields::PutU8;
using fields::Text;
using fields::U16;
using fields::U8;

// --- MakeWildConfig ------------------------------------------------------------------------

std::string MakeWildConfig::FileDatabaseDirectory() const { return Text(bytes, 95, 67); }
std::string MakeWildConfig::UserDatabaseDirectory() const { return Text(bytes, 163, 67); }
// Getter and setter share the capacity constant, so a change of the limit reaches both.
std::string MakeWildConfig::NodeInfoDirectory() const {
  return Text(bytes, 231, kNodeInfoDirectoryCapacity);
}
// Any nonzero byte counts as a network, not just 1.
bool MakeWildConfig::Network() const { return U8(bytes, 380) != 0; }
uint8_t MakeWildConfig::OpenMode() const { return U8(bytes, 381); }
uint8_t MakeWildConfig::DefaultNode() const { return U8(bytes, 794); }
uint16_t MakeWildConfig::HighestArea() const { return U16(bytes, 801); }
uint16_t MakeWildConfig::ExtensionCount() const { return U16(bytes, 803); }
uint8_t MakeWildConfig::FixedSpeedIndex() const { return U8(bytes, 5058); }
uint8_t MakeWildConfig::DefaultPort() const { return U8(bytes, 5059); }
uint8_t MakeWildConfig::DefaultIrq() const { return U8(bytes, 5060); }
uint8_t MakeWildConfig::SerialOptions() const { return U8(bytes, 5062); }
uint8_t MakeWildConfig::FifoTrigger() const { return U8(bytes, 5063); }
uint16_t MakeWildConfig::DefaultBase() const { return U16(bytes, 5064); }

bool MakeWildConfig::SetFileDatabaseDirectory(std::string_view text) {
  return PutText(bytes, 95, 67, text);
}
bool MakeWildConfig::SetUserDatabaseDirectory(std::string_view text) {
  return PutText(bytes, 163, 67, text);
}
bool MakeWildConfig::SetNodeInfoDirectory(std::string_view text) {
  return PutText(bytes, 231, kNodeInfoDirectoryCapacity, text);
}
void MakeWildConfig::SetNetwork(uint8_t flag) { PutU8(bytes, 380, flag); }
void MakeWildConfig::SetOpenMode(uint8_t mode) { PutU8(bytes, 381, mode); }
void MakeWildConfig::SetDefaultNode(uint8_t node) { PutU8(bytes, 794, node); }
void MakeWildConfig::SetHighestArea(uint16_t area) { PutU16(bytes, 801, area); }
void MakeWildConfig::SetExtensionCount(uint16_t count) { PutU16(bytes, 803, count); }
void MakeWildConfig::SetFixedSpeedIndex(uint8_t index) { PutU8(bytes, 5058, index); }
void MakeWildConfig::SetDefaultPort(uint8_t port) { PutU8(bytes, 5059, port); }
void MakeWildConfig::SetDefaultIrq(uint8_t irq) { PutU8(bytes, 5060, irq); }
void MakeWildConfig::SetSerialOptions(uint8_t options) { PutU8(bytes, 5062, options); }
void MakeWildConfig::SetFifoTrigger(uint8_t level) { PutU8(bytes, 5063, level); }
void MakeWildConfig::SetDefaultBase(uint16_t base) { PutU16(bytes, 5064, base); }

// Valid indexes run from 2 to 10, so index 6 picks kSpeeds[4], 9600. The result 0 means no fixed
// speed, and Open_NodeFile then falls back to the caller's connect speed.
uint32_t FixedSpeed(uint8_t index) {
  constexpr uint32_t kSpeeds[] = {300, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600};
  if (index < 2 || index > 10) return 0;
  return kSpeeds[index - 2];
}

// --- NodeInfoRecord / MasterInfoRecord -----------------------------------------------------

std::string NodeInfoRecord::SecurityText() const { return Text(bytes, 0, 14); }
// A text field takes one length byte plus its capacity, which ties the offsets together: 15 + 1 +
// 25 = 41 is where Location starts, and 41 + 1 + 76 = 118 is where the connect speed starts.
std::string NodeInfoRecord::CallerName() const { return Text(bytes, 15, 25); }
std::string NodeInfoRecord::Location() const { return Text(bytes, 41, 76); }
int32_t NodeInfoRecord::ConnectSpeed() const { return I32(bytes, 118); }
uint16_t NodeInfoRecord::LogonDate() const { return U16(bytes, 134); }
int32_t NodeInfoRecord::LogonTime() const { return I32(bytes, 136); }
uint16_t NodeInfoRecord::Flags() const { return U16(bytes, 142); }

bool NodeInfoRecord::SetSecurityText(std::string_view text) { return PutText(bytes, 0, 14, text); }
bool NodeInfoRecord::SetCallerName(std::string_view text) { return PutText(bytes, 15, 25, text); }
bool NodeInfoRecord::SetLocation(std::string_view text) { return PutText(bytes, 41, 76, text); }
void NodeInfoRecord::SetConnectSpeed(int32_t bps) { PutI32(bytes, 118, bps); }
void NodeInfoRecord::SetLogonDate(uint16_t day_number) { PutU16(bytes, 134, day_number); }
void NodeInfoRecord::SetLogonTime(int32_t seconds) { PutI32(bytes, 136, seconds); }
void NodeInfoRecord::SetFlags(uint16_t flags) { PutU16(bytes, 142, flags); }

int32_t MasterInfoRecord::FileCount() const { return I32(bytes, 47); }
uint16_t MasterInfoRecord::DownloadCount() const { return U16(bytes, 59); }
uint16_t MasterInfoRecord::UploadCount() const { return U16(bytes, 61); }
void MasterInfoRecord::SetFileCount(int32_t count) { PutI32(bytes, 47, count); }
void MasterInfoRecord::SetDownloadCount(uint16_t count) { PutU16(bytes, 59, count); }
void MasterInfoRecord::SetUploadCount(uint16_t count) { PutU16(bytes, 61, count); }

// Adds to the totals already in the buffer, so the caller must have just read the record. The file
// count is added as unsigned because signed overflow is undefined in C++; the two 16-bit counts
// wrap, 65535 + 1 giving 0.
void MasterInfoRecord::AddCounts(int32_t files, uint16_t downloads, uint16_t uploads) {
  SetFileCount(static_cast<int32_t>(static_cast<uint32_t>(FileCount()) +
                                    static_cast<uint32_t>(files)));
  SetDownloadCount(static_cast<uint16_t>(DownloadCount() + downloads));
  SetUploadCount(static_cast<uint16_t>(UploadCount() + uploads));
}

// --- SecLevelRecord ------------------------------------------------------------------------

namespace {

// The two bases lie 126 bytes apart, room for area bits 0 to 1007. A set area above that would
// reach from the download set into the upload set.
constexpr size_t kDownloadSetBase = 157;
constexpr size_t kUploadSetBase = 283;

// One bit per area, lowest bit first: area 10 is bit 2 of the byte at base + 1. An area beyond the
// set reads as not allowed.
bool AreaBit(std::span<const uint8_t> b, size_t base, uint16_t area) {
  if (area > SecLevelRecord::kMaxSetArea) return false;
  return ((U8(b, base + area / 8) >> (area % 8)) & 1) != 0;
}

// Changes one bit and writes the other seven back as they were: for area 10 the mask is 0x04. An
// area beyond the set is ignored without notice, so a caller that must know has to check the range
// itself.
void SetAreaBit(std::span<uint8_t> b, size_t base, uint16_t area, bool on) {
  if (area > SecLevelRecord::kMaxSetArea) return;
  uint8_t mask = static_cast<uint8_t>(1u << (area % 8));
  uint8_t value = U8(b, base + area / 8);
  PutU8(b, base + area / 8, static_cast<uint8_t>(on ? value | mask : value & ~mask));
}

}  // namespace

std::string SecLevelRecord::Name() const { return Text(bytes, 0, 155); }
bool SecLevelRecord::MayDownload(uint16_t area) const {
  return AreaBit(bytes, kDownloadSetBase, area);
}
bool SecLevelRecord::MayUpload(uint16_t area) const { return AreaBit(bytes, kUploadSetBase, area); }
uint8_t SecLevelRecord::CreditFactor() const { return U8(bytes, 571); }
uint16_t SecLevelRecord::SizeValue() const { return U16(bytes, 590); }

bool SecLevelRecord::SetName(std::string_view name) { return PutText(bytes, 0, 155, name); }
void SecLevelRecord::SetMayDownload(uint16_t area, bool allowed) {
  SetAreaBit(bytes, kDownloadSetBase, area, allowed);
}
void SecLevelRecord::SetMayUpload(uint16_t area, bool allowed) {
  SetAreaBit(bytes, kUploadSetBase, area, allowed);
}
void SecLevelRecord::SetCreditFactor(uint8_t factor) { PutU8(bytes, 571, factor); }
void SecLevelRecord::SetSizeValue(uint16_t kilobytes) { PutU16(bytes, 590, kilobytes); }

// --- FileAreaRecord ------------------------------------------------------------------------

namespace {
// Each directory takes 68 bytes, a length byte and 67 characters, so the offsets step by 68. The
// first follows the name, 0 + 1 + 30 = 31.
constexpr size_t kDirectoryOffsets[FileAreaRecord::kDirectories] = {31, 99, 167, 235};
}

std::string FileAreaRecord::Name() const { return Text(bytes, 0, 30); }
// Directories are numbered from 1. A number out of range gives the same empty string as a
// directory that is not set.
std::string FileAreaRecord::Directory(int which) const {
  if (which < 1 || which > kDirectories) return {};
  return Text(bytes, kDirectoryOffsets[which - 1], 67);
}
bool FileAreaRecord::SetName(std::string_view name) { return PutText(bytes, 0, 30, name); }
// False means either a number out of range or a text that does not fit.
bool FileAreaRecord::SetDirectory(int which, std::string_view directory) {
  if (which < 1 || which > kDirectories) return false;
  return PutText(bytes, kDirectoryOffsets[which - 1], 67, directory);
}

// --- Process-wide state --------------------------------------------------------------------

namespace {

// Never destroyed at exit: Halt ends the program through exit(), and the file layer's own
// state may already be gone when static destructors run. The host closes the handles.
WildcatFiles* g_files = nullptr;

constexpr uint8_t kReadOnlyMode = 64;
constexpr uint8_t kReadWriteMode = 66;

// Our own programs lock a NODEINFO.DAT record around its re-read and write so that two
// nodes updating the shared record 0 at once do not lose one update. Wildcat! takes no such
// lock, so it never waits for it. The holder keeps it for one read and one write; a lock
// that stays refused is given up and the update goes on unlocked, as Wildcat!'s do.
constexpr int kLockAttempts = 100;
// With 100 attempts this bounds the wait at about 100 * 50 ms = 5 seconds before the update goes
// on without the lock.
constexpr uint32_t kLockPauseMs = 50;

// Holds the lock for one scope. The update routines open an inner block around read, change and
// write, so that the destructor unlocks right after the write and while the file is still open.
class RecordLock {
 public:
  // The range covers exactly one record, starting at record * size, so nodes that update different
  // records do not block each other. Construction always succeeds; `held_` alone tells whether the
  // lock was obtained.
  RecordLock(dos::Handle handle, uint32_t record, uint32_t size)
      : handle_(handle), offset_(record * size), length_(size) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      uint16_t error = dos::Lock(handle_, offset_, length_);
      if (error == dos::kOk) {
        held_ = true;
        return;
      }
      // These three errors can mean that someone else holds the range, so they are worth another
      // try.
      if (error != dos::kLockViolation && error != dos::kSharingViolation &&
          error != dos::kAccessDenied) {
        return;  // the file system has no locks: go on as Wildcat! does
      }
      platform::idle::Delay(kLockPauseMs);
    }
  }
  ~RecordLock() {
    // Unlocks only what this object locked; after a refused lock the range may belong to another
    // node.
    if (held_) dos::Unlock(handle_, offset_, length_);
  }
  // A copy would release the same range a second time.
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  dos::Handle handle_;
  uint32_t offset_;
  uint32_t length_;
  bool held_ = false;
};

// Opens `file` at `path` with `mode` (closing it first if it is open): the DOS error.
uint16_t OpenRecords(rt::RecordFile& file, const std::string& path, uint8_t mode) {
  // A routine may find its file still open from an earlier one, as when UpDateNodeFile needs write
  // access to what Open_NodeFile opened for reading. The mode must be set before Reset, which
  // opens the file with it.
  if (file.IsOpen()) file.Close();
  rt::SetFileMode(mode);
  file.Assign(path);
  return file.Reset();
}

// Opening pattern step 3: record 0 must be readable.
void ReadFirstRecord(rt::RecordFile& file, uint8_t* buffer, const char* failure_text) {
  // The read is tried only after a good seek, so the error reported is the first one that
  // occurred.
  uint16_t error = file.Seek(0);
  if (error == 0) error = file.Read(buffer);
  if (error != 0) ReadFailureExit(failure_text, error);
}

// Used once a file is open, for any record by its number from 0. Seek and read are checked
// separately, so a failed seek is not followed by a read at the wrong place.
void ReadRecord(rt::RecordFile& file, uint32_t record, uint8_t* buffer) {
  rt::IoCheck(file.Seek(record));
  rt::IoCheck(file.Read(buffer));
}

void WriteRecord(rt::RecordFile& file, uint32_t record, const uint8_t* buffer) {
  rt::IoCheck(file.Seek(record));
  rt::IoCheck(file.Write(buffer));
}

void CloseIfOpen(rt::RecordFile& file) {
  if (file.IsOpen()) rt::IoCheck(file.Close());
}

// Depends on the configuration record, so MAKEWILD.DAT must have been read before NODEINFO.DAT can
// be opened. The name is appended as it is, so the stored directory has to end in its own
// separator.
std::string NodeInfoPath() { return Files().config.NodeInfoDirectory() + "NODEINFO.DAT"; }

}  // namespace

WildcatFiles& Files() {
  if (g_files == nullptr) g_files = new WildcatFiles;
  return *g_files;
}

void ForgetWildcatFilesState() {
  delete g_files;
  g_files = new WildcatFiles;
}

// --- The six routines ----------------------------------------------------------------------

void Open_ConfigFile() {
  WildcatFiles& f = Files();
  if (OpenRecords(f.config_file, Environment().home_path + "MAKEWILD.DAT", kReadOnlyMode) != 0) {
    FatalError(msg::kConfigOpenFailed);
  }
  ReadFirstRecord(f.config_file, f.config.bytes.data(), msg::kConfigReadFailed);
  // Copied out of the record so that users of the port settings need not go back to the
  // configuration bytes.
  f.fifo_trigger = f.config.FifoTrigger();
  f.hardware_flow = f.config.HardwareFlow();
}

void Open_NodeFile() {
  WildcatFiles& f = Files();
  if (OpenRecords(f.node_file, NodeInfoPath(), kReadOnlyMode) != 0) {
    FatalError(msg::kNodeOpenFailed);
  }
  ReadFirstRecord(f.node_file, f.master.bytes.data(), msg::kNodeReadFailed);
  // Record 0 is the master record, which puts node 1 at record 1 and lets the node number serve as
  // the record number.
  ReadRecord(f.node_file, Environment().node_number, f.node.bytes.data());
  f.caller_name = f.node.CallerName();
  // A fixed speed from the configuration wins over the caller's connect speed. An index outside
  // the table gives 0 and so counts as no fixed speed.
  uint32_t fixed = f.config.UseFixedSpeed() ? FixedSpeed(f.config.FixedSpeedIndex()) : 0;
  int32_t connect = f.node.ConnectSpeed();
  if (fixed != 0) {
    // The cast loses nothing: the highest speed in the table, 57600, fits in 16 bits.
    f.port_speed = static_cast<uint16_t>(fixed);
  } else if (connect >= 0 && connect <= 0xFFFF) {
    f.port_speed = static_cast<uint16_t>(connect);
  } else {
    // A rate that does not fit 16 bits would program a wrong divisor; 0 tells the console
    // to keep the rate the BBS left on the UART.
    f.port_speed = 0;
  }
  f.local_logon = f.node.LocalLogon();
}

// Leaves the chosen level in `sec_level` and the file open, so the caller closes it with
// CloseSecFile when done. ApplyUploadTotals takes the credit factor from that buffer.
void Open_SecFile(std::string_view level) {
  WildcatFiles& f = Files();
  if (OpenRecords(f.sec_file, Environment().home_path + "SECLEVEL.DAT", kReadOnlyMode) != 0) {
    FatalError(msg::kSecOpenFailed);
  }
  ReadFirstRecord(f.sec_file, f.sec_level.bytes.data(), msg::kSecReadFailed);
  uint32_t records = 0;
  rt::IoCheck(f.sec_file.Size(records));
  // No match leaves the last record in the buffer: it is the level used.
  for (uint32_t i = 0; i < records;) {
    // Each record overwrites the one before, so the search needs no second buffer and has to stop
    // at once on a match.
    ReadRecord(f.sec_file, i, f.sec_level.bytes.data());
    ++i;
    // The comparison is exact, including case. With NORMAL in record 0 and SYSOP in record 1, a
    // search for NORMAL stops after the first read and keeps NORMAL's factor.
    if (f.sec_level.Name() == level) break;
  }
}

void Open_FileFile() {
  WildcatFiles& f = Files();
  if (OpenRecords(f.area_file, Environment().home_path + "FILEAREA.DAT", kReadOnlyMode) != 0) {
    FatalError(msg::kAreaOpenFailed);
  }
  // The check also leaves area 1 in the buffer, since area records are numbered from 0 in the
  // file.
  ReadFirstRecord(f.area_file, f.area.bytes.data(), msg::kAreaReadFailed);
}

void ReadFileArea(uint16_t area) {
  if (area == 0) rt::IoErrorStop(rt::kDiskReadError);  // there is no record before area 1
  // Area 1 is record 0. Without the test above, area 0 would wrap to record 4294967295. The file
  // must already be open through Open_FileFile.
  ReadRecord(Files().area_file, area - 1u, Files().area.bytes.data());
}

// Moves the logon time forward by the credit and carries full days into the date. A logon at 86000
// with 1000 seconds becomes 87000, which is second 600 of the next day.
void ApplyLogonCredit(NodeInfoRecord& record, int32_t seconds) {
  constexpr int64_t kDay = 86400;
  // Summed in 64 bits because a late time plus a large credit could pass the 32-bit limit.
  int64_t time = static_cast<int64_t>(record.LogonTime()) + seconds;
  uint16_t date = record.LogonDate();
  if (time >= kDay) {
    // A credit of more than a day passes more than one midnight.
    date = static_cast<uint16_t>(date + time / kDay);
    time %= kDay;
  }
  record.SetLogonDate(date);
  record.SetLogonTime(static_cast<int32_t>(time));
}

void UpDateNodeFile(const LogonCredit& credit) {
  WildcatFiles& f = Files();
  if (OpenRecords(f.node_file, NodeInfoPath(), kReadWriteMode) != 0) {
    FatalError(msg::kNodeUpdateOpenFailed);
  }
  MasterInfoRecord check;
  ReadFirstRecord(f.node_file, check.bytes.data(), msg::kNodeReadFailed);
  const uint32_t node = Environment().node_number;
  {
    RecordLock lock(f.node_file.handle(), node, NodeInfoRecord::kSize);
    // Re-read so that what Wildcat! changed since start-up survives.
    ReadRecord(f.node_file, node, f.node.bytes.data());
    ApplyLogonCredit(f.node, credit ? credit(f.node) : 0);
    WriteRecord(f.node_file, node, f.node.bytes.data());
  }
  rt::SetFileMode(kReadOnlyMode);
}

void UpDateMInfo(int32_t files_added, uint16_t downloads_added, uint16_t uploads_added,
                 const MasterCheck& apply) {
  WildcatFiles& f = Files();
  if (OpenRecords(f.node_file, NodeInfoPath(), kReadWriteMode) != 0) {
    FatalError(msg::kMasterUpdateOpenFailed);
  }
  ReadFirstRecord(f.node_file, f.master.bytes.data(), msg::kNodeReadFailed);
  {
    RecordLock lock(f.node_file.handle(), 0, MasterInfoRecord::kSize);
    ReadRecord(f.node_file, 0, f.master.bytes.data());
    if (!apply || apply(f.master)) {
      f.master.AddCounts(files_added, downloads_added, uploads_added);
      WriteRecord(f.node_file, 0, f.master.bytes.data());
    }
  }
  CloseIfOpen(f.node_file);
  rt::SetFileMode(kReadOnlyMode);
}

void CloseConfigFile() { CloseIfOpen(Files().config_file); }
void CloseNodeFile() { CloseIfOpen(Files().node_file); }
// Does nothing when the file is not open, which lets UpDateNodeFile call it whether or not a level
// was ever looked up.
void CloseSecFile() { CloseIfOpen(Files().sec_file); }
void CloseFileFile() { CloseIfOpen(Files().area_file); }

// --- PWLIST's readers ----------------------------------------------------------------------

void PwListReadMakeWild() {
  WildcatFiles& f = Files();
  if (OpenRecords(f.config_file, "MAKEWILD.DAT", kReadOnlyMode) != 0) {
    PwListFatalError(msg::kPwListNoMakeWild);
    rt::Halt(0);
  }
  // Reset leaves the file at its first record, so no seek is needed.
  uint16_t error = f.config_file.Read(f.config.bytes.data());
  if (error != 0) ReadFailureExit(msg::kPwListMakeWildReadFailed, error, /*clear=*/false);
  CloseIfOpen(f.config_file);
}

// Must run after PwListReadMakeWild, whose record supplies the directory for the path. It reads
// the master record alone; no node's own record is loaded.
void PwListReadNodeInfo() {
  WildcatFiles& f = Files();
  if (OpenRecords(f.node_file, NodeInfoPath(), kReadOnlyMode) != 0) {
    PwListFatalError(msg::kPwListNoNodeInfo);
    rt::Halt(0);
  }
  uint16_t error = f.node_file.Read(f.master.bytes.data());
  if (error != 0) ReadFailureExit(msg::kPwListNodeInfoReadFailed, error);
  // Closed at once because the reader needs only the copy in memory.
  CloseIfOpen(f.node_file);
}

}  // namespace quillon::node
