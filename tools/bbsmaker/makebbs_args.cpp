// `quillon makebbs`: the BBS maker's command line.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "common/day_number.h"
#include "common/db_keys.h"
#include "common/user_db.h"
#include "tools/bbsmaker/bbsmaker.h"
#include "tools/cli.h"

namespace quillon::tools::bbsmaker {

const char kMakeBbsUsage[] = "quillon makebbs [OPTIONS] DIRECTORY";

const char kMakeBbsHelp[] =
    "Writes a small Wildcat! installation into DIRECTORY (made when missing): MAKEWILD.DAT,\n"
    "NODEINFO.DAT, SECLEVEL.DAT, FILEAREA.DAT, the file-area directories, a directory\n"
    "NODE<n> with EP inside for each node, ALLUSERS with every node's caller and ALLFILES\n"
    "with a few sample files (also written into their areas). Existing databases are never\n"
    "overwritten. Everything is checked before the first file is written, and what was\n"
    "made is removed again when writing fails. Also writes BIMODEM/BIMODEM.CFG, the\n"
    "BiModem configuration the staging programs update (uploads to the last area, 60\n"
    "seconds for the caller to start; never over an existing one). Prints, in the form a\n"
    "shell reads back (set -a; . FILE), the variables a program on node 1 needs: HOMEPATH,\n"
    "NODEPATH, WCNODEID, the port's WCPORTID, WCIRQID, WCBASEID and QUILLON_UART (a caller's\n"
    "socket handed over as standard input), then the path of BiModem.Cfg. Names are stored\n"
    "upper case; the files are dated now by the clock (QUILLON_CLOCK when set), in their\n"
    "records and on disk.\n"
    "\n"
    "Paths:\n"
    "  --dos LETTER         write DOS paths on drive LETTER (the programs then need\n"
    "                       QUILLON_DRIVE_<LETTER>=DIRECTORY); default: host paths\n"
    "\n"
    "Nodes (every node gets the same caller):\n"
    "  --nodes N            nodes 1 to N (default 1)\n"
    "  --caller NAME        caller's name (default \"JOHN DOE\"), a user of the\n"
    "                       node's security level and the sample files' uploader\n"
    "  --security LEVEL     node record's security level (default NORMAL)\n"
    "  --location TEXT      caller's location (default \"ANYTOWN, USA\")\n"
    "  --speed BPS          connect speed (default 14400)\n"
    "  --logon-date Y-M-D   logon date (default 1993-06-01)\n"
    "  --logon-time SECONDS logon time after midnight (default 36000)\n"
    "  --local              local logon (no serial port)\n"
    "\n"
    "Security levels and areas:\n"
    "  --levels A,B,...     level names in file order (default NORMAL,SYSOP)\n"
    "  --credit-factor N    upload-time credit factor of every level (default 1, SYSOP 2)\n"
    "  --size-kb N          size value of every level (default 2048, SYSOP 8192)\n"
    "  --areas N            areas 1 to N in FILES/AREA<n> (default: three named areas)\n"
    "  --highest-area N     highest file-area number (default: the number of areas)\n"
    "\n"
    "Master configuration:\n"
    "  --network            shared databases for several nodes: network type 2 (host file\n"
    "                       locks, the BBS node number as station)\n"
    "  --network-type N     the network type 0 to 7 itself (1 and 4 need a NetWare shell)\n"
    "  --open-mode N        database open mode (default 0)\n"
    "  --default-node N     default node number (default 1)\n"
    "  --extensions N       user-record extension count (default 0)\n"
    "  --fixed-speed INDEX  use the fixed port speed INDEX (2 = 300 ... 10 = 57600)\n"
    "  --hardware-flow      RTS/CTS flow control\n"
    "  --fifo N             FIFO trigger level (default 8)\n"
    "  --port N             default COM port (default 1)\n"
    "  --irq N              default IRQ (default 4)\n"
    "  --base N             default UART base address, decimal, 0x.. or $.. (default $3F8)\n"
    "  --file-count N       number of files in the master record (default: as written)\n"
    "  --downloads N        download counter (default 0)\n"
    "  --uploads N          upload counter (default 0)\n"
    "\n"
    "Databases:\n"
    "  --user NAME[,LEVEL[,MINUTES]]\n"
    "                       one more user (default level NORMAL, 60 minutes); may be\n"
    "                       repeated. Spelled exactly as --caller, the caller's own level\n"
    "                       and minutes\n"
    "  --file NAME[,AREA[,SIZE[,DESCRIPTION]]]\n"
    "                       one more file, also written into its area (default area 1,\n"
    "                       1024 bytes), uploaded by the caller; may be repeated\n"
    "  --users N            N more users USER 000001 ... (benchmarks)\n"
    "  --files N            N generated files F0000001.ZIP ... spread over the areas in\n"
    "                       place of the sample files, records only (benchmarks); the\n"
    "                       master record counts them\n"
    "  --no-databases       write neither ALLUSERS nor ALLFILES\n"
    "\n"
    "  --help               this text\n";

namespace {

using cli::ParseNumber;

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

}  // namespace

bool ParseMakeBbsArguments(const std::vector<std::string>& args, BbsOptions& o,
                           std::string& root, bool& help, std::string& error) {
  help = false;
  root.clear();
  NodeOptions node;
  int64_t nodes = 1;
  std::optional<int64_t> areas, credit, size_kb, file_count;
  int32_t listed_files = 0;
  std::vector<std::string> levels;

  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    auto number = [&](int64_t low, int64_t high, int64_t& out) {
      std::string text;
      if (!value(text)) return false;
      if (!ParseNumber(text, low, high, out)) {
        error = a + ": '" + text + "' is not a number from " + std::to_string(low) + " to " +
                std::to_string(high);
        return false;
      }
      return true;
    };
    int64_t n = 0;
    std::string text;
    if (a == "--help" || a == "-h") {
      help = true;
      return true;
    } else if (a == "--dos") {
      if (!value(text)) return false;
      if (text.size() != 1 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        error = "--dos: a drive is one letter";
        return false;
      }
      o.style = PathStyle::kDos;
      o.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    } else if (a == "--nodes") {
      if (!number(1, 255, nodes)) return false;
    } else if (a == "--caller") {
      if (!value(node.caller_name)) return false;
    } else if (a == "--security") {
      if (!value(node.security)) return false;
    } else if (a == "--location") {
      if (!value(node.location)) return false;
    } else if (a == "--speed") {
      if (!number(0, INT32_MAX, n)) return false;
      node.connect_speed = static_cast<int32_t>(n);
    } else if (a == "--logon-date") {
      if (!value(text)) return false;
      int y = 0, m = 0, d = 0;
      char extra = 0;
      if (std::sscanf(text.c_str(), "%d-%d-%d%c", &y, &m, &d, &extra) != 3 ||
          node::DayNumber(y, m, d) == node::kInvalidDayNumber) {
        error = "--logon-date: '" + text + "' is not a date from 1900-01-01 to 2078-12-31";
        return false;
      }
      node.logon_date = node::DayNumber(y, m, d);
    } else if (a == "--logon-time") {
      if (!number(0, 86399, n)) return false;
      node.logon_time = static_cast<int32_t>(n);
    } else if (a == "--local") {
      node.flags |= 0x1000;
    } else if (a == "--levels") {
      if (!value(text)) return false;
      levels = SplitCommas(text);
    } else if (a == "--credit-factor") {
      if (!number(0, 255, n)) return false;
      credit = n;
    } else if (a == "--size-kb") {
      if (!number(0, 65535, n)) return false;
      size_kb = n;
    } else if (a == "--areas") {
      if (!number(0, 999, n)) return false;
      areas = n;
    } else if (a == "--highest-area") {
      if (!number(0, 65535, n)) return false;
      o.highest_area = static_cast<uint16_t>(n);
    } else if (a == "--network") {
      // Type 1 would need NetWare, which no host has: every program would refuse to start.
      o.network = 2;
    } else if (a == "--network-type") {
      if (!number(0, 7, n)) return false;
      o.network = static_cast<uint8_t>(n);
    } else if (a == "--open-mode") {
      if (!number(0, 255, n)) return false;
      o.open_mode = static_cast<uint8_t>(n);
    } else if (a == "--default-node") {
      if (!number(0, 255, n)) return false;
      o.default_node = static_cast<uint8_t>(n);
    } else if (a == "--extensions") {
      if (!number(0, 65535, n)) return false;
      o.extension_count = static_cast<uint16_t>(n);
    } else if (a == "--fixed-speed") {
      if (!number(0, 255, n)) return false;
      o.fixed_speed_index = static_cast<uint8_t>(n);
      o.serial_options |= 0x01;
    } else if (a == "--hardware-flow") {
      o.serial_options |= 0x02;
    } else if (a == "--fifo") {
      if (!number(0, 255, n)) return false;
      o.fifo_trigger = static_cast<uint8_t>(n);
    } else if (a == "--port") {
      if (!number(0, 255, n)) return false;
      o.default_port = static_cast<uint8_t>(n);
    } else if (a == "--irq") {
      if (!number(0, 255, n)) return false;
      o.default_irq = static_cast<uint8_t>(n);
    } else if (a == "--base") {
      if (!number(0, 65535, n)) return false;
      o.default_base = static_cast<uint16_t>(n);
    } else if (a == "--file-count") {
      if (!number(INT32_MIN, INT32_MAX, n)) return false;
      file_count = n;
    } else if (a == "--files") {
      if (!number(0, 9999999, n)) return false;
      o.generated_files = static_cast<uint32_t>(n);
      o.sample_files = false;
    } else if (a == "--users") {
      if (!number(0, 9999999, n)) return false;
      o.generated_users = static_cast<uint32_t>(n);
    } else if (a == "--user") {
      if (!value(text)) return false;
      const std::vector<std::string> parts = SplitCommas(text);
      UserOptions u{.name = parts[0]};
      if (parts.size() > 1) u.security = parts[1];
      if (parts.size() > 2 && !ParseNumber(parts[2], 0, 65535, n)) {
        error = "--user: '" + parts[2] + "' is not a number of minutes from 0 to 65535";
        return false;
      }
      if (parts.size() > 2) u.minutes = static_cast<uint16_t>(n);
      if (parts.size() > 3 || u.name.empty()) {
        error = "--user: NAME[,LEVEL[,MINUTES]] expected, not '" + text + "'";
        return false;
      }
      o.users.push_back(u);
    } else if (a == "--file") {
      if (!value(text)) return false;
      std::vector<std::string> parts = SplitCommas(text);
      FileOptions f{.name = parts[0]};
      if (parts.size() > 1 && !ParseNumber(parts[1], 1, 65535, n)) {
        error = "--file: '" + parts[1] + "' is not an area number";
        return false;
      }
      if (parts.size() > 1) f.area = static_cast<uint16_t>(n);
      if (parts.size() > 2 && !ParseNumber(parts[2], 0, 100000000, n)) {
        error = "--file: '" + parts[2] + "' is not a size from 0 to 100000000 bytes";
        return false;
      }
      if (parts.size() > 2) f.size = static_cast<int32_t>(n);
      for (size_t k = 3; k < parts.size(); ++k) {
        f.description += (k > 3 ? "," : "") + parts[k];  // the rest, commas and all
      }
      if (f.name.empty()) {
        error = "--file: NAME[,AREA[,SIZE[,DESCRIPTION]]] expected, not '" + text + "'";
        return false;
      }
      o.files.push_back(f);
      ++listed_files;
    } else if (a == "--no-databases") {
      o.databases = false;
    } else if (a == "--downloads") {
      if (!number(0, 65535, n)) return false;
      o.master.download_count = static_cast<uint16_t>(n);
    } else if (a == "--uploads") {
      if (!number(0, 65535, n)) return false;
      o.master.upload_count = static_cast<uint16_t>(n);
    } else if (a.starts_with("-") && a != "-") {
      error = "unknown option '" + a + "'";
      return false;
    } else if (root.empty()) {
      root = a;
    } else {
      error = "one DIRECTORY only (also given: " + a + ")";
      return false;
    }
  }
  if (root.empty()) {
    error = "DIRECTORY missing";
    return false;
  }
  // Names as Wildcat! stores them, and every level named must be one the installation
  // has. The caller is a user already: a --user spelled exactly as --caller gives the
  // caller's own record its level and minutes; one that names the caller only after
  // upper-casing is taken for a slip and refused rather than merged unseen.
  const std::string caller_as_given = node.caller_name;
  node.caller_name = db::UpperCase437(node.caller_name);
  node.security = db::UpperCase437(node.security);
  for (std::string& name : levels) name = db::UpperCase437(name);
  for (UserOptions& u : o.users) {
    const bool names_caller = db::UserNameKey(u.name) == db::UserNameKey(node.caller_name);
    if (o.callers_are_users && names_caller && u.name != caller_as_given) {
      error = "--user " + u.name + ": the node's caller " + node.caller_name +
              " is a user already (spell it as --caller does to set the caller's level and "
              "minutes)";
      return false;
    }
    u.name = db::UpperCase437(u.name);
    u.security = db::UpperCase437(u.security);
  }
  for (FileOptions& f : o.files) f.uploader = node.caller_name;
  if (!levels.empty()) {
    o.levels.clear();
    for (const std::string& name : levels) o.levels.push_back(SecLevelOptions{.name = name});
  }
  auto known_level = [&](const std::string& name) {
    for (const SecLevelOptions& l : o.levels) {
      if (l.name == name) return true;
    }
    return false;
  };
  std::string level_list;
  for (const SecLevelOptions& l : o.levels) level_list += (level_list.empty() ? "" : ", ") + l.name;
  if (!known_level(node.security)) {
    error = "--security: no security level " + node.security + " (levels: " + level_list + ")";
    return false;
  }
  for (const UserOptions& u : o.users) {
    if (!known_level(u.security)) {
      error = "--user " + u.name + ": no security level " + u.security + " (levels: " +
              level_list + ")";
      return false;
    }
  }

  o.nodes.clear();
  for (int64_t k = 1; k <= nodes; ++k) {
    NodeOptions each = node;
    each.number = static_cast<uint8_t>(k);
    o.nodes.push_back(each);
  }
  for (SecLevelOptions& l : o.levels) {
    if (credit) l.credit_factor = static_cast<uint8_t>(*credit);
    if (size_kb) l.size_kb = static_cast<uint16_t>(*size_kb);
  }
  if (areas) {
    o.areas.clear();
    for (int64_t k = 1; k <= *areas; ++k) {
      std::string number_text = std::to_string(k);
      o.areas.push_back({"Area " + number_text, "FILES/AREA" + number_text, {}});
    }
  }
  if (file_count) {
    o.master.file_count = static_cast<int32_t>(*file_count);
  } else if (o.databases) {
    const bool samples = o.sample_files && !o.areas.empty();
    o.master.file_count = static_cast<int32_t>(o.generated_files) + listed_files +
                          (samples ? static_cast<int32_t>(SampleFiles().size()) : 0);
  }
  return true;
}

}  // namespace quillon::tools::bbsmaker
