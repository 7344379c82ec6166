// Writes the fuzz targets' seed corpus: a handful of valid and edge inputs per target, made
// with the system's own record writers. Run: fuzz_seed_maker <fuzz/corpus directory>.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bimodem_log.h"
#include "common/file_db.h"
#include "common/user_db.h"
#include "common/wildcat_files.h"
#include "platform/testing.h"

namespace {

namespace node = quillon::node;
namespace db = quillon::db;
using quillon::platform::testing::WriteFile;

// Set by main before any seed function runs; Seed builds every path from it.
std::filesystem::path g_root;

// Each target has a subdirectory of its own, created on first use, and `name` becomes the file
// name inside it.
void Seed(const char* target, const char* name, const std::string& bytes) {
  const std::filesystem::path dir = g_root / target;
  std::filesystem::create_directories(dir);
  WriteFile((dir / name).string(), bytes);
}

template <typename Record>
std::string Bytes(const Record& r) {
  // The length is passed explicitly, since records are full of zero bytes at which a plain C
  // string would end.
  return std::string(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
}
// Low byte first: 0x1234 becomes 34 12. U32 puts the low half first in the same way, so 1234
// becomes D2 04 00 00.
std::string U16(uint16_t v) { return {char(v), char(v >> 8)}; }
std::string U32(uint32_t v) { return U16(uint16_t(v)) + U16(uint16_t(v >> 16)); }
const std::string kEsc = "\x1b";

void AnsiSeeds() {
  Seed("fuzz_ansi", "plain", "\x07Welcome to the board\r\nLine two\r\n\tTabbed\x08!");
  Seed("fuzz_ansi", "colours", "\x1e" + kEsc + "[1;31mRed " + kEsc + "[0;44;33mYellow on blue " +
                                   kEsc + "[7mreverse" + kEsc + "[m" + kEsc + "[5;1;37;40mX");
  Seed("fuzz_ansi", "cursor", "\x07" + kEsc + "[10;20HA" + kEsc + "[5A" + kEsc + "[3B" + kEsc +
                                  "[2C" + kEsc + "[D" + kEsc + "[s" + kEsc + "[25;80H" + kEsc +
                                  "[u" + kEsc + "[HB" + kEsc + "[f");
  // The 300 characters run over several 80-column lines before the erase sequences, so those act
  // on a screen that has text on it.
  Seed("fuzz_ansi", "erase", "\x07" + std::string(300, 'x') + kEsc + "[2J" + kEsc + "[K" + kEsc +
                                 "[1K" + kEsc + "[J\x0c");
  // Malformed or extreme sequences: positions far off the screen, empty, zero and negative
  // parameters, a number too large for 32 bits, an escape inside an escape, and a sequence that
  // the input's end cuts off.
  Seed("fuzz_ansi", "edges", "\x07" + kEsc + "[99999;99999H" + kEsc + "[;;;;;;;;;H" + kEsc +
                                 "[0;0H" + kEsc + "[-5A" + kEsc + "[12345678901m" + kEsc + "x" +
                                 kEsc + kEsc + "[" + kEsc + "[1;");
  // Line feeds on the bottom row force scrolling, and 2100 characters are more than the 2000 cells
  // of an 80 by 25 screen.
  Seed("fuzz_ansi", "scroll", "\x07" + kEsc + "[25;1H" + std::string(40, '\n') + kEsc +
                                  "[25;80HZ\r\n" + std::string(2100, 'y'));
}

node::BiModemLogRecord LogRecord(char direction, const std::string& path, const std::string& desc,
                                 int16_t rate, char status = 'C', char fill = '\0') {
  // `fill` goes to both text fields, so one argument switches a record from zero padding to space
  // padding.
  node::BiModemLogRecord r;
  r.SetDirection(direction);
  r.SetStatus(status);
  r.SetPathField(path, fill);
  r.SetDescriptionField(desc, fill);
  r.SetRate(rate);
  return r;
}

void LogSeeds() {
  Seed("fuzz_bimodem_log", "one-received",
       Bytes(LogRecord('R', "C:\\WC\\UP\\GAME.ZIP", "A fine game", 1650)));
  // Four records in one file vary one thing after another: a password after a comma with space
  // padding, a path with forward slashes, a negative rate, and a description of 80 characters with
  // the highest 16-bit rate.
  Seed("fuzz_bimodem_log", "mixed",
       Bytes(LogRecord('R', "C:\\UP\\SECRET.ARC,SWORDFISH", "Locked archive   ", 230, 'C', ' ')) +
           Bytes(LogRecord('S', "/srv/bbs/files/NOTES.TXT", "", 9999)) +
           Bytes(LogRecord('R', "D:PART.ZIP", "cut short", -1, 'A')) +
           Bytes(LogRecord('R', "GAME.ZIP", std::string(80, 'D'), 32767, 'D')));
  // The 100 bytes after the record did not come from a record writer, so a reader has to cope with
  // what follows the last good record.
  Seed("fuzz_bimodem_log", "tail",
       Bytes(LogRecord('S', "C:\\DL\\BIG.LZH", "downloaded", 812)) + std::string(100, 'T'));
  Seed("fuzz_bimodem_log", "short", std::string(200, 'R'));
  Seed("fuzz_bimodem_log", "all-ff", std::string(node::BiModemLogRecord::kSize, '\xff'));
  Seed("fuzz_bimodem_log", "long-fields",
       Bytes(LogRecord('R', std::string(70, 'P') + ",ABCDEFGHIJ", std::string(80, 'x'), 12)));
  // What a caller could smuggle in: an ESC sequence, a bell, a line end in a name, a
  // description and a password, and paths that climb out of their directory.
  Seed("fuzz_bimodem_log", "control-characters",
       Bytes(LogRecord('R', "C:\\UP\\" + kEsc + "[2JX.ZIP", "Clear " + kEsc + "]0;title\x07",
                       900)) +
           Bytes(LogRecord('R', "C:\\UP\\A.ZIP\r\n      * File [FAKE.ZIP]", "fine", 900)) +
           Bytes(LogRecord('R', "C:\\UP\\B.ZIP,PW\x1b\x07", "two\r\nlines\x7f", 900)) +
           Bytes(LogRecord('R', "C:\\UP\\C.ZIP\x1b", "cancelled", 900, 'A')) +
           Bytes(LogRecord('S', "C:\\DL\\\x07" "D.ZIP", "", 900)));
  // The first three paths hold a parent step in different places: in the middle, at the start and
  // right after a drive. The last is the counterexample, since three dots must not be taken for a
  // parent step.
  Seed("fuzz_bimodem_log", "climbing",
       Bytes(LogRecord('R', "C:\\WC\\UP\\..\\..\\MAKEWILD.DAT", "climbs", 900)) +
           Bytes(LogRecord('R', "..\\ALLUSERS.DAT", "", 900)) +
           Bytes(LogRecord('R', "C:..\\X.ZIP", "drive then parent", 900)) +
           Bytes(LogRecord('R', "C:\\UP\\...\\OK.ZIP", "three dots are a name", 900)));
}

// Wildcat target input: selector, parameter count, record bytes, parameters.
std::string Wildcat(int which, const std::string& body, const std::string& params) {
  // The target takes the count modulo 32, so `params` must stay below 32 bytes, or the split
  // between body and parameters moves.
  return std::string(1, char(which)) + char(params.size()) + body + params;
}

void WildcatSeeds() {
  node::MakeWildConfig config;
  config.SetFileDatabaseDirectory("C:\\WC\\DATA\\");
  config.SetUserDatabaseDirectory("C:\\WC\\DATA\\");
  config.SetNodeInfoDirectory("C:\\WC\\");
  config.SetHighestArea(12);
  config.SetExtensionCount(3);
  // Index 7 lies within the 2 to 10 that have a speed.
  config.SetFixedSpeedIndex(7);
  config.SetSerialOptions(3);
  config.SetDefaultBase(0x3F8);
  Seed("fuzz_wildcat_files", "makewild", Wildcat(0, Bytes(config), ""));
  node::MakeWildConfig damaged;
  // Every length byte becomes 255, far above the 67 slots of a directory field, so the getters
  // must cut the text.
  damaged.bytes.fill(0xFF);
  Seed("fuzz_wildcat_files", "makewild-ff", Wildcat(0, Bytes(damaged), ""));

  node::NodeInfoRecord n;
  n.SetSecurityText("NORMAL");
  n.SetCallerName("JOHN Q PUBLIC");
  n.SetLocation("SPRINGFIELD");
  n.SetConnectSpeed(14400);
  n.SetLogonDate(45000);
  // This is 400 seconds before midnight, so even a small credit carries into the next day.
  n.SetLogonTime(86000);
  n.SetFlags(node::NodeInfoRecord::kLocalLogon);
  Seed("fuzz_wildcat_files", "nodeinfo",
       Wildcat(1, Bytes(n), U32(3 * 86400 + 500) + U32(1) + U16(65535) + U16(2)));

  node::MasterInfoRecord master;
  master.SetFileCount(1234);
  master.SetDownloadCount(65535);
  master.SetUploadCount(7);
  node::NodeInfoRecord far = n;
  // 115200 does not fit 16 bits, so without a fixed speed the expected port speed for this node is
  // 0.
  far.SetConnectSpeed(115200);
  far.SetFlags(0);
  // The four bytes after the third record belong to no whole record and must survive both updates
  // unchanged.
  Seed("fuzz_wildcat_files", "nodefile",
       Wildcat(4, Bytes(master) + Bytes(n) + Bytes(far) + "tail",
               std::string(1, char(1 | (7 << 2))) + "\x00" + U32(400) + U32(2) + U16(1) +
                   U16(3)));
  // Options 0 turn the fixed speed off, and the 1 after it selects node 1 + 1 % 2 = 2, the record
  // with 115200. Adding 0xFFFFFFFF files turns 1234 into 1233, and 65535 downloads on top of 65535
  // wrap to 65534.
  Seed("fuzz_wildcat_files", "nodefile-connect",
       Wildcat(4, Bytes(master) + Bytes(n) + Bytes(far),
               std::string(1, '\x00') + "\x01" + U32(86399) + U32(0xFFFFFFFFu) + U16(65535) +
                   U16(0)));

  std::string sec;
  const char* names[] = {"TWIT", "NORMAL", "SYSOP"};
  for (int i = 0; i < 3; ++i) {
    node::SecLevelRecord level;
    level.SetName(names[i]);
    // The step differs per level. TWIT gets every area in both sets; NORMAL gets even areas for
    // download and, through 999 - area, odd ones for upload; SYSOP gets the multiples of 3 in
    // both. Mixing up the two sets therefore shows on NORMAL.
    for (uint16_t area = 0; area <= 999; area += uint16_t(i + 1)) {
      level.SetMayDownload(area, true);
      level.SetMayUpload(uint16_t(999 - area), true);
    }
    level.SetCreditFactor(uint8_t(i));
    level.SetSizeValue(uint16_t(1024 * i));
    sec += Bytes(level);
  }
  // Pick 1 searches for NORMAL, record 1, and the zero byte then selects file area 1. The explicit
  // length keeps that zero in the string.
  Seed("fuzz_wildcat_files", "seclevel-found", Wildcat(2, sec, std::string("\x01\x00", 2)));
  // Pick 3 with three records takes the name from the bytes that follow. No level starts with
  // NOBODY, so the search must end on the last record, SYSOP.
  Seed("fuzz_wildcat_files", "seclevel-missing", Wildcat(2, sec, "\x03" "NOBODY\x01"));
  // A level's upload set alone reaches byte 407, so two records need at least 816 bytes, and these
  // 700 hold at most one whole record.
  Seed("fuzz_wildcat_files", "seclevel-short", Wildcat(2, sec.substr(0, 700), "\x00"));

  node::FileAreaRecord area;
  area.SetName("Games");
  area.SetDirectory(1, "C:\\FILES\\GAMES\\");
  area.SetDirectory(2, "D:\\CDROM\\GAMES\\");
  // A directory without a trailing backslash; the fourth one is left unset.
  area.SetDirectory(3, "X");
  Seed("fuzz_wildcat_files", "filearea", Wildcat(3, Bytes(area), ""));
  node::FileAreaRecord bad;
  // As a length byte 0xC8 is 200, more than either the name's 30 or a directory's 67.
  bad.bytes.fill(0xC8);
  Seed("fuzz_wildcat_files", "filearea-lengths", Wildcat(3, Bytes(bad), ""));
}

void DbSeeds() {
  db::UserRecord a, b;
  a.SetUserName("JOHN Q PUBLIC");
  a.SetSecLevelName("NORMAL");
  a.SetSecondName("JQP");
  a.SetIndexedNumber(17);
  a.SetUploadCount(65535);
  a.SetDownloadKbA(0x7FFFFFFF);
  // The copy keeps every number of `a`, so the two users differ only in the text fields changed
  // below.
  b = a;
  b.SetUserName("john public");
  b.SetSecLevelName("SYSOP");
  b.SetSecondName("");
  const uint16_t ext = 3;
  // A user record's length depends on the extension count, so both records are cut to the length
  // for the same `ext` that is written in front of them.
  const size_t ul = db::UserRecord::Length(ext);
  // The first byte differs per kind of input: 0 for users, 1 for files, 2 for keys. It is built
  // with a count because a literal holding only a zero byte would add nothing.
  const std::string users = std::string(1, '\0') + U16(ext) + Bytes(a).substr(0, ul) +
                            Bytes(b).substr(0, ul) + U32(2048) + U16(3) + U32(14400) + "\x02" +
                            U32(100) + U16(1);
  Seed("fuzz_db_records", "users", users);
  Seed("fuzz_db_records", "users-ff", std::string(1, '\0') + U16(1000) + std::string(9000, '\xff'));

  db::FileRecord f, g;
  f.SetFileName("GAME.ZIP");
  f.SetPassword("SWORDFISH");
  f.SetFlags(db::FileRecord::kHasPassword);
  f.SetUploader("JOHN Q PUBLIC");
  f.SetDescription("A fine game");
  f.SetArea(3);
  f.SetFileDate(45000);
  f.SetFileTime(-5);
  f.SetKeyword(1, "GAME");
  // Keywords 1 and 2 differ only in case and keyword 3 stays unset, which leaves a gap before
  // keyword 4.
  f.SetKeyword(2, "game");
  f.SetKeyword(4, "ARCADE");
  f.SetAttach("Long description\r\nsecond line");
  f.SetDownloads(65535);
  g = f;
  g.SetFileName("game.zip");
  g.SetUploader("");
  g.SetKeyword(1, "");
  g.SetKeyword(5, "PUZZLE");
  g.SetArea(4);
  // `g` is a copy of `f` with the same attached text, so one length serves both records.
  const uint16_t attach = f.AttachLength();
  const size_t fl = db::FileRecord::kFixedLength + attach;
  Seed("fuzz_db_records", "files",
       std::string(1, '\1') + U16(attach) + Bytes(f).substr(0, fl) + Bytes(g).substr(0, fl) +
           U16(45100) + U32(3600));
  Seed("fuzz_db_records", "files-ff", std::string(1, '\1') + U16(2048) + std::string(5000, '\xff'));
  // The number pairs sit at extremes: 1 against 65535, and 0x80000000, which is above 7 as an
  // unsigned number but the lowest value as a signed one. The text ends in bytes above 0x7F.
  Seed("fuzz_db_records", "keys",
       std::string(1, '\2') + "\x13" + U16(1) + U16(65535) + U32(0x80000000u) + U32(7) +
           "JOHN Q public \x81\x94\xa4");
  Seed("fuzz_db_records", "keys-long", std::string(1, '\2') + "\x1e" + U16(9) + U16(9) + U32(0) +
                                           U32(0xFFFFFFFFu) + std::string(80, 'z') + "  ");
}

// Store target input: flags, patch count, patches, then the operation script.
std::string Ops(std::initializer_list<std::pair<uint8_t, uint8_t>> ops) {
  std::string s;
  // Each pair adds exactly two bytes, the operation first and its value second.
  for (auto [op, v] : ops) s += char(op), s += char(v);
  return s;
}

void StoreSeeds() {
  // The two scripts are shared by most store seeds, so the same operations run over a pristine
  // store and over each kind of damage.
  const std::string walk = Ops({{0x01, 0}, {0x11, 0}, {0x00, 5}, {0x10, 3}, {0x02, 20},
                                {0x03, 0x90}, {0x0a, 0}});
  const std::string change = Ops({{0x08, 0}, {0x04, 1}, {0x04, 2}, {0x05, 12}, {0x15, 12},
                                  {0x06, 12}, {0x07, 13}, {0x06, 45}, {0x04, 3}, {0x08, 0},
                                  {0x09, 0}, {0x01, 0}, {0x11, 0}});
  Seed("fuzz_store", "pristine-walk", std::string("\x00\x00", 2) + walk);
  Seed("fuzz_store", "pristine-change", std::string("\x06\x00", 2) + change);
  Seed("fuzz_store", "journaled-change", std::string("\x01\x00", 2) + change);
  Seed("fuzz_store", "network-change", std::string("\x60\x00", 2) + change + walk);
  Seed("fuzz_store", "network-journaled", std::string("\xa1\x00", 2) + change + walk);
  // Patch: selector (file | what << 2), 24-bit offset, then count and bytes or a number.
  auto bytes_at = [](uint8_t file, uint32_t offset, const std::string& b) {
    // The offset is sent as 24 bits, low byte first. ApplyPatches takes the count modulo 40, so
    // `b` may hold at most 39 bytes.
    return std::string(1, char(file)) + U16(uint16_t(offset)) + char(offset >> 16) +
           char(b.size()) + b;
  };
  auto number_at = [](uint8_t file, uint32_t offset, int8_t v) {
    // The 12 sets both kind bits, meaning a small number. The single byte is sign-extended to
    // four, so -3 lands in the file as FD FF FF FF.
    return std::string(1, char(file | 12)) + U16(uint16_t(offset)) + char(offset >> 16) + char(v);
  };
  auto in_row = [](uint8_t file, uint32_t row, uint16_t at, const std::string& b) {
    // ApplyPatches takes the row from the offset shifted right by 8, hence the shift left here:
    // row 3 travels as 00 03 00.
    return std::string(1, char(file | 4)) + U16(uint16_t(row << 8)) + char(row >> 8) + U16(at) +
           char(b.size()) + b;
  };
  Seed("fuzz_store", "item-count", std::string("\x00\x01", 2) +
                                       in_row(1, 1, 0, std::string("\x3f\x00", 2)) + walk);
  Seed("fuzz_store", "leaf-child", std::string("\x00\x01", 2) + in_row(1, 2, 10, U32(1)) + walk);
  Seed("fuzz_store", "root-loop", std::string("\x00\x01", 2) + bytes_at(1, 16, U32(1)) + walk);
  Seed("fuzz_store", "free-pages", std::string("\x02\x01", 2) + number_at(1, 4, -3) + change);
  // Two patches follow, so the count byte is 2. It must match the patches appended, or
  // ApplyPatches reads script bytes as a patch or leaves a patch to be run as operations.
  Seed("fuzz_store", "free-records", std::string("\x02\x02", 2) + number_at(0, 0, 100) +
                                         number_at(0, 4, 1) + change);
  // Offset 12 of the .DAT file is the record length, the place where DataHeaderFitsFile reads it.
  Seed("fuzz_store", "record-length", std::string("\x00\x01", 2) + number_at(0, 12, 4) + walk);
  Seed("fuzz_store", "key-count", std::string("\x00\x01", 2) + bytes_at(0, 16, "\xff") + walk);
  Seed("fuzz_store", "modified-mark", std::string("\x00\x01", 2) + bytes_at(0, 20, "\x01") + walk);
  // Headers that count more slots than the data file holds.
  Seed("fuzz_store", "highest-beyond-file",
       std::string("\x00\x01", 2) + bytes_at(0, 8, U32(16000000)) + change);
  Seed("fuzz_store", "record-length-beyond-file",
       std::string("\x00\x01", 2) + bytes_at(0, 12, U32(20000000)) + change);
  // The 8 selects a resize of the .IX file, which takes only an offset: no count or bytes follow,
  // and the script starts right after it.
  Seed("fuzz_store", "truncated-index",
       std::string("\x00\x01", 2) + std::string(1, char(1 | 8)) + U16(3000) + char(0) + walk);
  // Patch count with the top bit: the store a journaled node left when it died.
  Seed("fuzz_store", "interrupted-journaled", std::string("\x01\x80", 2) + walk + change);
  Seed("fuzz_store", "interrupted-plain", std::string("\x00\x80", 2) + walk);
  Seed("fuzz_store", "interrupted-network", std::string("\x21\x80", 2) + change);
  // 0x81 is the top bit plus a count of one, so a single patch over the .DIA file follows.
  Seed("fuzz_store", "interrupted-page-damaged",
       std::string("\x01\x81", 2) + bytes_at(2, 60, std::string(8, '\xee')) + walk);
  Seed("fuzz_store", "journal-left", std::string("\x01\x01", 2) +
                                         bytes_at(2, 0, std::string("\x00\x01\x00\x02\x00", 5) +
                                                            U32(1) + U32(0)) + change);

  // Varrec input: flags, patch count, patches, then capacities and operations.
  std::string caps;
  // Nine 16-bit capacities from nothing to 2400, with close pairs such as 34 and 35 to try
  // neighbouring sizes.
  for (uint16_t c : {0, 1, 34, 35, 66, 68, 100, 700, 2400}) caps += U16(c);
  Seed("fuzz_varrec", "pristine", std::string("\x00\x00", 2) + caps + "\x02" + U16(500) +
                                      "\x01" + U16(70) + "\x04" + U16(0));
  // Row 3 gets its own number at place 36, and the next seed puts 5000 there in row 4.
  Seed("fuzz_varrec", "loop", std::string("\x00\x01", 2) + in_row(0, 3, 36, U32(3)) + caps);
  Seed("fuzz_varrec", "beyond", std::string("\x00\x01", 2) + in_row(0, 4, 36, U32(5000)) + caps);
  Seed("fuzz_varrec", "count", std::string("\x00\x01", 2) + in_row(0, 5, 34, U16(60)) + caps +
                                   "\x06" + U16(300));
  // Read as a signed number, 0xFFFFFFF0 is -16.
  Seed("fuzz_varrec", "negative", std::string("\x00\x01", 2) + in_row(0, 6, 36, U32(0xFFFFFFF0u)) +
                                      caps + "\x80\x05" + U16(20) + "\x06");
  Seed("fuzz_varrec", "highest-beyond-file",
       std::string("\x00\x01", 2) + bytes_at(0, 8, U32(16000000)) + caps + "\x01" + U16(90));
  Seed("fuzz_varrec", "small-buffer", std::string("\x80\x00", 2) + caps);
  Seed("fuzz_varrec", "journaled", std::string("\x40\x00", 2) + caps + "\x02" + U16(2300) +
                                       "\x03" + U16(40));
}

}  // namespace

int main(int argc, char** argv) {
  // Without exactly one argument nothing is written and the exit code is 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  AnsiSeeds();
  LogSeeds();
  WildcatSeeds();
  DbSeeds();
  StoreSeeds();
  return 0;
}
