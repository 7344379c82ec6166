// `quillon makebbs`: the BBS maker's command line.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "common/day_number.h"
#include "common/db_keys.h"
#include "common/user_db.h"
#include "tools/bbsmaker/bbsmaker.h"
#include "tools/cli.h"

namespace quillon::tools::bbsmaker {

// Turns the command's words into a filled BbsOptions and the target directory, or into one error
// text. ParseMakeBbsArguments looks each word up in a rule table; TakeOption fetches and
// range-checks the value, and the rule's function writes it to BbsOptions directly or parks it in
// Gathered when it depends on other options. Only after the last word are names upper-cased,
// levels checked and nodes, areas and counts built, in that order, since each step relies on the
// one before. Options may therefore come in any order. The first problem ends the parse, with
// whatever was already stored left in the BbsOptions.
const char kMakeBbsUsage[] = "quillon makebbs [OPTIONS] DIRECTORY";

// Nothing ties this text to kRules: a new option needs a rule there and its lines here, and a
// changed range or default must be corrected here by hand.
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

// Keeps empty parts and returns at least one part, so callers may read parts[0] unchecked. "A,,B"
// gives "A", "" and "B".
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // For the last part comma is npos; npos - start is still far beyond the text's end, and substr
    // cuts the length to what is left.
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// What the options gather before the installation's records are built from them.
struct Gathered {
  // The caller's own objects, not copies: what a rule writes to o or error is seen outside at
  // once, even when the parse fails later.
  BbsOptions& o;
  std::string& error;
  NodeOptions node;  // every node's, numbered at the end
  int64_t nodes = 1;
  // Optional because 0 is a real value for these: --areas 0 asks for no areas, while a missing
  // --areas keeps the ones already in o.
  std::optional<int64_t> areas, credit, size_kb, file_count;
  // Counted apart from o.files because the master record's file count is worked out from it at the
  // end.
  int32_t listed_files = 0;
  // Empty means --levels was not given, and the levels already in o stay.
  std::vector<std::string> levels;
  // Rule functions return nothing, so this flag is how TakeOption learns that one of them turned
  // its value down.
  bool refused = false;
};

// Returns void so that a rule function can write "return Refuse(...)" and leave in one statement.
void Refuse(Gathered& g, std::string problem) {
  g.error = std::move(problem);
  g.refused = true;
}

// An option's value: the text as given and, for a number, its value.
struct Value {
  // Refers to a local string of TakeOption, so a rule function must copy what it wants to keep.
  const std::string& text;
  // Stays 0 for flags and for text options.
  int64_t n;
};

enum class Takes { kNothing, kText, kNumber };

// One option: what it takes (a number within [low, high]) and what it does with it, which
// is to Refuse a value it cannot use.
struct OptionRule {
  const char* name;
  Takes takes;
  // Both ends are allowed values. They are read for kNumber alone; the other rules carry 0, 0 as
  // filler.
  int64_t low, high;
  // A plain function pointer, which a lambda converts to only while it captures nothing; all state
  // has to come through g and v.
  void (*apply)(Gathered& g, const Value& v);
};

using G = Gathered;
using V = Value;
constexpr Takes kFlag = Takes::kNothing;
constexpr Takes kText = Takes::kText;
constexpr Takes kNumber = Takes::kNumber;

void DosDrive(G& g, const V& v) {
  // The cast matters: isalpha is undefined for a negative char, which a byte above 127 can be.
  // "C:" is refused for its length, so the colon must be left off.
  if (v.text.size() != 1 || !std::isalpha(static_cast<unsigned char>(v.text[0]))) {
    return Refuse(g, "--dos: a drive is one letter");
  }
  g.o.style = PathStyle::kDos;
  // Kept upper case whichever way it was typed: "c" is stored as 'C'.
  g.o.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(v.text[0])));
}

void LogonDate(G& g, const V& v) {
  int y = 0, m = 0, d = 0;
  char extra = 0;
  // The trailing %c catches leftovers: "1993-06-01" fills three fields and passes, "1993-06-01x"
  // fills four and is refused. DayNumber is asked only when all three numbers were read, and turns
  // down what is no date in its range.
  if (std::sscanf(v.text.c_str(), "%d-%d-%d%c", &y, &m, &d, &extra) != 3 ||
      node::DayNumber(y, m, d) == node::kInvalidDayNumber) {
    return Refuse(g, "--logon-date: '" + v.text + "' is not a date from 1900-01-01 to 2078-12-31");
  }
  g.node.logon_date = node::DayNumber(y, m, d);
}

// Takes "JANE ROE,SYSOP,30" apart into name, level and minutes; parts left out keep the defaults
// of UserOptions. The level is not checked here, because --levels may still follow; CheckLevels
// does that at the end.
void OneUser(G& g, const V& v) {
  const std::vector<std::string> parts = SplitCommas(v.text);
  UserOptions u{.name = parts[0]};
  int64_t n = 0;
  if (parts.size() > 1) u.security = parts[1];
  // The range is that of the uint16_t the minutes are stored in, so the cast below loses nothing.
  if (parts.size() > 2 && !ParseNumber(parts[2], 0, 65535, n)) {
    return Refuse(g, "--user: '" + parts[2] + "' is not a number of minutes from 0 to 65535");
  }
  if (parts.size() > 2) u.minutes = static_cast<uint16_t>(n);
  // Unlike --file, a fourth part is an error here, as no free text can follow the minutes.
  if (parts.size() > 3 || u.name.empty()) {
    return Refuse(g, "--user: NAME[,LEVEL[,MINUTES]] expected, not '" + v.text + "'");
  }
  g.o.users.push_back(u);
}

// Takes "DOC.TXT,2,500,Read me, please" apart into name, area 2, size 500 and a description. Only
// the area's number range is checked, not whether such an area exists.
void OneFile(G& g, const V& v) {
  const std::vector<std::string> parts = SplitCommas(v.text);
  FileOptions f{.name = parts[0]};
  int64_t n = 0;
  if (parts.size() > 1 && !ParseNumber(parts[1], 1, 65535, n)) {
    return Refuse(g, "--file: '" + parts[1] + "' is not an area number");
  }
  // Stored before the size is parsed, because that call reuses n.
  if (parts.size() > 1) f.area = static_cast<uint16_t>(n);
  if (parts.size() > 2 && !ParseNumber(parts[2], 0, 100000000, n)) {
    return Refuse(g, "--file: '" + parts[2] + "' is not a size from 0 to 100000000 bytes");
  }
  if (parts.size() > 2) f.size = static_cast<int32_t>(n);
  // SplitCommas also cut the description, so it is joined again: "Read me" and " please" become
  // "Read me, please". The first piece gets no comma in front.
  for (size_t k = 3; k < parts.size(); ++k) {
    f.description += (k > 3 ? "," : "") + parts[k];  // the rest, commas and all
  }
  if (f.name.empty()) {
    return Refuse(g, "--file: NAME[,AREA[,SIZE[,DESCRIPTION]]] expected, not '" + v.text + "'");
  }
  g.o.files.push_back(f);
  ++g.listed_files;
}

// In the order of the help.
const OptionRule kRules[] = {
    {"--dos", kText, 0, 0, DosDrive},
    {"--nodes", kNumber, 1, 255, [](G& g, const V& v) { g.nodes = v.n; }},
    {"--caller", kText, 0, 0, [](G& g, const V& v) { g.node.caller_name = v.text; }},
    {"--security", kText, 0, 0, [](G& g, const V& v) { g.node.security = v.text; }},
    {"--location", kText, 0, 0, [](G& g, const V& v) { g.node.location = v.text; }},
    {"--speed", kNumber, 0, INT32_MAX,
     [](G& g, const V& v) { g.node.connect_speed = static_cast<int32_t>(v.n); }},
    {"--logon-date", kText, 0, 0, LogonDate},
    {"--logon-time", kNumber, 0, 86399,
     [](G& g, const V& v) { g.node.logon_time = static_cast<int32_t>(v.n); }},
    {"--local", kFlag, 0, 0, [](G& g, const V&) { g.node.flags |= 0x1000; }},
    {"--levels", kText, 0, 0, [](G& g, const V& v) { g.levels = SplitCommas(v.text); }},
    {"--credit-factor", kNumber, 0, 255, [](G& g, const V& v) { g.credit = v.n; }},
    {"--size-kb", kNumber, 0, 65535, [](G& g, const V& v) { g.size_kb = v.n; }},
    {"--areas", kNumber, 0, 999, [](G& g, const V& v) { g.areas = v.n; }},
    {"--highest-area", kNumber, 0, 65535,
     [](G& g, const V& v) { g.o.highest_area = static_cast<uint16_t>(v.n); }},
    // Type 1 would need NetWare, which no host has: every program would refuse to start.
    {"--network", kFlag, 0, 0, [](G& g, const V&) { g.o.network = 2; }},
    {"--network-type", kNumber, 0, 7,
     [](G& g, const V& v) { g.o.network = static_cast<uint8_t>(v.n); }},
    {"--open-mode", kNumber, 0, 255,
     [](G& g, const V& v) { g.o.open_mode = static_cast<uint8_t>(v.n); }},
    {"--default-node", kNumber, 0, 255,
     [](G& g, const V& v) { g.o.default_node = static_cast<uint8_t>(v.n); }},
    {"--extensions", kNumber, 0, 65535,
     [](G& g, const V& v) { g.o.extension_count = static_cast<uint16_t>(v.n); }},
    {"--fixed-speed", kNumber, 0, 255,
     [](G& g, const V& v) {
       // The index has an effect on the record only together with the option bit, so both are set
       // here. The bit is ORed in to keep the one --hardware-flow may have set.
       g.o.fixed_speed_index = static_cast<uint8_t>(v.n);
       g.o.serial_options |= 0x01;
     }},
    {"--hardware-flow", kFlag, 0, 0, [](G& g, const V&) { g.o.serial_options |= 0x02; }},
    {"--fifo", kNumber, 0, 255,
     [](G& g, const V& v) { g.o.fifo_trigger = static_cast<uint8_t>(v.n); }},
    {"--port", kNumber, 0, 255,
     [](G& g, const V& v) { g.o.default_port = static_cast<uint8_t>(v.n); }},
    {"--irq", kNumber, 0, 255,
     [](G& g, const V& v) { g.o.default_irq = static_cast<uint8_t>(v.n); }},
    {"--base", kNumber, 0, 65535,
     [](G& g, const V& v) { g.o.default_base = static_cast<uint16_t>(v.n); }},
    {"--file-count", kNumber, INT32_MIN, INT32_MAX,
     [](G& g, const V& v) { g.file_count = v.n; }},
    {"--downloads", kNumber, 0, 65535,
     [](G& g, const V& v) { g.o.master.download_count = static_cast<uint16_t>(v.n); }},
    {"--uploads", kNumber, 0, 65535,
     [](G& g, const V& v) { g.o.master.upload_count = static_cast<uint16_t>(v.n); }},
    {"--user", kText, 0, 0, OneUser},
    {"--file", kText, 0, 0, OneFile},
    {"--users", kNumber, 0, 9999999,
     [](G& g, const V& v) { g.o.generated_users = static_cast<uint32_t>(v.n); }},
    {"--files", kNumber, 0, 9999999,
     [](G& g, const V& v) {
       g.o.generated_files = static_cast<uint32_t>(v.n);
       // Generated files replace the samples, even with --files 0, and no later option turns the
       // samples on again. Files named with --file are kept beside them.
       g.o.sample_files = false;
     }},
    {"--no-databases", kFlag, 0, 0, [](G& g, const V&) { g.o.databases = false; }},
};

// Matches whole names only: neither abbreviations nor "--nodes=3" are found. The pointer leads
// into the static table and so stays valid.
const OptionRule* FindRule(const std::string& name) {
  for (const OptionRule& rule : kRules) {
    if (name == rule.name) return &rule;
  }
  return nullptr;
}

// The option at args[i] with its value (i then stands on the value).
bool TakeOption(const OptionRule& rule, const std::vector<std::string>& args, size_t& i,
                Gathered& g) {
  const std::string name = rule.name;
  std::string text;
  int64_t n = 0;
  if (rule.takes != kFlag) {
    // Checked before i moves, so an option standing last is reported instead of reading past the
    // end.
    if (i + 1 >= args.size()) {
      g.error = name + " needs a value";
      return false;
    }
    // Whatever comes next is the value, even when it starts with a dash; that is how --file-count
    // can be given -1. Moving i here keeps the main loop from reading the value as an option.
    text = args[++i];
  }
  if (rule.takes == kNumber && !ParseNumber(text, rule.low, rule.high, n)) {
    g.error = name + ": '" + text + "' is not a number from " + std::to_string(rule.low) +
              " to " + std::to_string(rule.high);
    return false;
  }
  // Reached only with a number inside the rule's range, which is why the rule functions narrow it
  // with plain casts.
  rule.apply(g, Value{text, n});
  return !g.refused;
}

// Names as Wildcat! stores them. The caller is a user already: a --user spelled exactly as
// --caller gives the caller's own record its level and minutes; one that names the caller
// only after upper-casing is taken for a slip and refused rather than merged unseen.
bool StoreNames(Gathered& g) {
  BbsOptions& o = g.o;
  // Saved before upper-casing, since the spelling check below needs the name as typed.
  const std::string caller_as_given = g.node.caller_name;
  g.node.caller_name = db::UpperCase437(g.node.caller_name);
  g.node.security = db::UpperCase437(g.node.security);
  for (std::string& name : g.levels) name = db::UpperCase437(name);
  for (UserOptions& u : o.users) {
    const bool names_caller = db::UserNameKey(u.name) == db::UserNameKey(g.node.caller_name);
    // With --caller "John Doe", a --user "John Doe,SYSOP" passes and "JOHN DOE,SYSOP" is refused.
    // The test has to come before u.name is upper-cased, or the two spellings could no longer be
    // told apart.
    if (o.callers_are_users && names_caller && u.name != caller_as_given) {
      g.error = "--user " + u.name + ": the node's caller " + g.node.caller_name +
                " is a user already (spell it as --caller does to set the caller's level "
                "and minutes)";
      return false;
    }
    u.name = db::UpperCase437(u.name);
    u.security = db::UpperCase437(u.security);
  }
  // Done here and not in OneFile because --caller may come after --file on the command line.
  for (FileOptions& f : o.files) f.uploader = g.node.caller_name;
  return true;
}

// Every level named must be one the installation has.
bool CheckLevels(Gathered& g) {
  BbsOptions& o = g.o;
  // Names given with --levels replace the whole list; their other figures start from the defaults
  // of SecLevelOptions.
  if (!g.levels.empty()) {
    o.levels.clear();
    for (const std::string& name : g.levels) o.levels.push_back(SecLevelOptions{.name = name});
  }
  // An exact comparison, which is enough only because StoreNames has already put the names given
  // on the command line in upper case.
  auto known_level = [&](const std::string& name) {
    for (const SecLevelOptions& l : o.levels) {
      if (l.name == name) return true;
    }
    return false;
  };
  std::string level_list;
  // Builds the list shown in both messages below, such as "NORMAL, SYSOP"; the first name gets no
  // separator.
  for (const SecLevelOptions& l : o.levels) level_list += (level_list.empty() ? "" : ", ") + l.name;
  if (!known_level(g.node.security)) {
    g.error = "--security: no security level " + g.node.security + " (levels: " + level_list + ")";
    return false;
  }
  for (const UserOptions& u : o.users) {
    if (!known_level(u.security)) {
      g.error = "--user " + u.name + ": no security level " + u.security + " (levels: " +
                level_list + ")";
      return false;
    }
  }
  return true;
}

// The nodes, the levels' figures, the areas and the master record's file count.
void BuildFromGathered(Gathered& g) {
  BbsOptions& o = g.o;
  o.nodes.clear();
  // The counter is wider than the uint8_t node number, so the loop also ends at 255 nodes, where
  // an 8-bit counter would wrap to 0.
  for (int64_t k = 1; k <= g.nodes; ++k) {
    NodeOptions each = g.node;
    each.number = static_cast<uint8_t>(k);
    o.nodes.push_back(each);
  }
  // Has to follow CheckLevels, which may have replaced the list: the figures would otherwise go to
  // levels that are then thrown away.
  for (SecLevelOptions& l : o.levels) {
    if (g.credit) l.credit_factor = static_cast<uint8_t>(*g.credit);
    if (g.size_kb) l.size_kb = static_cast<uint16_t>(*g.size_kb);
  }
  if (g.areas) {
    o.areas.clear();
    for (int64_t k = 1; k <= *g.areas; ++k) {
      std::string number_text = std::to_string(k);
      // For k = 2 this is "Area 2" in FILES/AREA2.
      o.areas.push_back({"Area " + number_text, "FILES/AREA" + number_text, {}});
    }
  }
  // A count given by hand wins, even over the databases' real content. Without one and without
  // databases the master record's count is left as it was.
  if (g.file_count) {
    o.master.file_count = static_cast<int32_t>(*g.file_count);
  } else if (o.databases) {
    // Samples count only when there is an area to hold them; after --areas 0 they add nothing.
    const bool samples = o.sample_files && !o.areas.empty();
    // With --files 1000 and one --file the sum is 1000 + 1 + 0 = 1001.
    o.master.file_count = static_cast<int32_t>(o.generated_files) + g.listed_files +
                          (samples ? static_cast<int32_t>(SampleFiles().size()) : 0);
  }
}

}  // namespace

// Returns false with error set, or true. After true the caller must look at help first: when it is
// set, parsing stopped there and root and o may be incomplete.
bool ParseMakeBbsArguments(const std::vector<std::string>& args, BbsOptions& o,
                           std::string& root, bool& help, std::string& error) {
  help = false;
  root.clear();
  Gathered g{o, error};
  // args[0] is skipped; it is expected to hold the command's own name.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Acts when it is reached, so a wrong option standing before it is reported instead of the
    // help.
    if (a == "--help" || a == "-h") {
      help = true;
      return true;
    }
    if (const OptionRule* rule = FindRule(a)) {
      if (!TakeOption(*rule, args, i, g)) return false;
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
  // StoreNames must run first, as CheckLevels compares the upper-cased names.
  if (!StoreNames(g) || !CheckLevels(g)) return false;
  BuildFromGathered(g);
  return true;
}

}  // namespace quillon::tools::bbsmaker
