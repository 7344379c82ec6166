// The node environment: environment variables, NodeSuffix and the fatal-error exit.
#include "common/node_env.h"

#include <cstdlib>

#include "common/messages.h"
#include "platform/idle.h"
#include "platform/message_log.h"
#include "platform/runtime.h"
#include "platform/screen.h"
#include "store/status.h"

namespace quillon::node {

namespace screen = platform::screen;

namespace {

// Filled piece by piece: each Get reader stores its own field and MakeNodeSuffix derives the
// suffix from the number. Environment() hands out a reference to this one object, so a reset shows
// through references already held.
NodeEnvironment g_environment;

constexpr uint8_t kLightRed = 12;
constexpr uint8_t kWhite = 15;
constexpr int kMessageRow = 20;
constexpr uint32_t kFatalPauseMs = 2000;

// Answers -1 for a character that is no digit in the chosen base; letters count only with `hex`,
// which is why "2F8" without "$" does not convert.
int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The variable's text; nothing when it is unset or empty. The node's variables are the
// process environment, as DOS hands it to a program.
std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string StoreErrorText() { return std::to_string(store::StoreStatus.error); }

// Tells a node number that was read from the initial 0, which WCNODEID can also give.
bool g_node_read = false;

void SetNodeNumber(uint16_t number) {
  // Only the low 8 bits are kept: WCNODEID=300 becomes node 44.
  g_environment.node_number = static_cast<uint8_t>(number);
  g_node_read = true;
  platform::message_log::SetNode(g_environment.node_number);
}


}  // namespace

NodeEnvironment& Environment() { return g_environment; }
void ForgetEnvironmentState() {
  g_environment = NodeEnvironment{};
  g_node_read = false;
}

std::optional<int32_t> ConvertLong(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  // The sign is stepped over whichever it is, and it is taken before the "$": "-$10" converts,
  // "$-10" does not.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  }
  if (i == text.size()) return std::nullopt;  // nothing left to convert
  // The negative side reaches one further: -2147483648 converts, 2147483648 does not.
  const uint64_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    int digit = DigitValue(text[i], hex);
    if (digit < 0) return std::nullopt;  // trailing blanks included
    magnitude = magnitude * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    // Checked after each digit, so the magnitude is at most 0x80000000 before the next
    // multiplication and 64 bits cannot overflow, however long the text is.
    if (magnitude > limit) return std::nullopt;
  }
  uint32_t bits = static_cast<uint32_t>(magnitude);
  // Negated as unsigned, where wrapping is defined: 0x80000000 stays itself and reads as
  // -2147483648.
  if (negative) bits = 0u - bits;
  return static_cast<int32_t>(bits);
}

std::optional<uint16_t> ConvertNumber(std::string_view text) {
  std::optional<int32_t> value = ConvertLong(text);
  if (!value) return std::nullopt;
  return static_cast<uint16_t>(static_cast<uint32_t>(*value) & 0xFFFFu);
}

uint16_t EnvironmentNumber(const char* name, uint16_t absent, uint16_t invalid) {
  std::optional<std::string> text = Variable(name);
  if (!text) return absent;
  return ConvertNumber(*text).value_or(invalid);
}

void GetHomePath() {
  std::optional<std::string> path = Variable("HOMEPATH");
  // FatalError does not return, so the path below always holds a value.
  if (!path) FatalError(msg::kNoHomePath);
  g_environment.home_path = *path;
}

void GetNodePath() {
  std::optional<std::string> path = Variable("NODEPATH");
  if (!path) FatalError(msg::kNoNodePath);
  g_environment.node_path = *path;
}

void GetNodeId(uint8_t default_node) {
  SetNodeNumber(EnvironmentNumber("WCNODEID", default_node, 255));
}

void GetPortId(uint8_t default_port) {
  g_environment.port = static_cast<uint8_t>(EnvironmentNumber("WCPORTID", default_port, 1));
}

void GetIrqId(uint8_t default_irq) {
  g_environment.irq = static_cast<uint8_t>(EnvironmentNumber("WCIRQID", default_irq, 4));
}

void GetBaseId(uint16_t default_base) {
  g_environment.base_address = EnvironmentNumber("WCBASEID", default_base, 0x3F8);
}

void GetPwListNodeId() { SetNodeNumber(EnvironmentNumber("WCNODEID", 1, 255)); }

std::string NodeSuffix(uint8_t node_number) {
  std::string digits = std::to_string(node_number);
  // A uint8_t has at most three digits, so the count of zeros cannot go below 0; a wider parameter
  // would make it wrap. 12 gets one zero: "012".
  return std::string(3 - digits.size(), '0') + digits;
}

// Call it after the node number is read; a number set later leaves the old suffix in place.
void MakeNodeSuffix() { g_environment.node_suffix = NodeSuffix(g_environment.node_number); }

void NameNodeForLog() {
  // Once a reader has stored a number the log already has it, and a default from MAKEWILD.DAT must
  // not be replaced here.
  if (g_node_read || !Variable("WCNODEID")) return;
  platform::message_log::SetNode(EnvironmentNumber("WCNODEID", 0, 255) & 0xFF);
}

namespace {

// The message log gets what the store knows beside the number the screen shows, after
// the message it explains.
void LogStoreDetail() {
  const std::string detail = store::ErrorDetailText();
  if (detail.empty()) return;
  screen::FlushMessages();
  platform::message_log::Write("store: " + detail);
}

}  // namespace

void ShowFatalScreen(const FatalScreen& fatal) {
  NameNodeForLog();
  const bool door = fatal.form == FatalForm::kDoor;
  // "Error" fills columns 1 to 5 and leaves a blank before 7; "* ERROR * " fills ten columns, so
  // its text starts at 11.
  const int column = door ? 7 : 11;
  if (door) screen::Clear();
  screen::WriteAt(kMessageRow, 1, kLightRed, door ? msg::kFatalLabel : msg::kPwListFatalLabel);
  screen::WriteAt(kMessageRow, column, kWhite, fatal.text);
  // Logged before the lines below are written, so the detail stands next to `text` in the log.
  if (fatal.store_detail) LogStoreDetail();
  const int below_column = fatal.below_column != 0 ? fatal.below_column : column;
  for (size_t i = 0; i < fatal.below.size(); ++i) {
    // Skipping keeps the index, so the second line stays on row 22 even when the first is empty.
    if (fatal.below[i].empty()) continue;
    screen::WriteAt(kMessageRow + 1 + static_cast<int>(i), below_column, kWhite, fatal.below[i]);
  }
}

void EndAfterFatalScreen(FatalForm form) {
  if (form == FatalForm::kDoor) platform::idle::Delay(kFatalPauseMs);
  // Exit code 0 even after a fatal error: a calling batch file cannot tell the failure from it.
  platform::rt::Halt(0);
}

void FatalError(std::string_view message) {
  ShowFatalScreen({.text = std::string(message) + "  " + StoreErrorText(), .store_detail = true});
  EndAfterFatalScreen(FatalForm::kDoor);
}

void PwListFatalError(std::string_view message) {
  ShowFatalScreen({.form = FatalForm::kPwList,
                   .text = std::string(message) + StoreErrorText(),
                   .store_detail = true});
}

void ReadFailureExit(std::string_view text, uint16_t dos_error, bool clear) {
  NameNodeForLog();
  if (clear) screen::Clear();
  // The number is joined on directly, so `text` must bring its own separator, as "Error reading
  // MakeWild.Dat - " does.
  screen::WriteAt(kMessageRow, 1, kWhite, std::string(text) + std::to_string(dos_error));
  platform::rt::Halt(0);
}

}  // namespace quillon::node
