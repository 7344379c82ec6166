// The description and keyword dialogues with the caller, and the long description read from
// the file the upload scan leaves.
#include "programs/settledl/description_entry.h"

#include "common/node_env.h"
#include "common/wildcat_files.h"
#include "door/door_console.h"
#include "platform/dos.h"
#include "platform/runtime.h"
#include "platform/screen.h"
#include "programs/settledl/messages.h"

namespace quillon::settledl {

namespace dos = platform::dos;

namespace {

constexpr size_t kNameWidth = 12;
constexpr int kMaxKeywords = 5;  // slot 6 is left for the sysop
constexpr int kMaxDescLines = 14;
constexpr size_t kMaxDescLineLength = 79;

}  // namespace

std::string AskDescription(std::string_view file_name) {
  door::DoorConsole& console = door::Console();
  std::string description;
  if (console.CarrierPresent()) {
    console.WriteColour(msg::kPromptColour);
    console.Bell();
    console.WriteLine("");
    console.WriteLine(msg::kDescriptionFrame);
    std::string prompt(file_name);
    // Short names are padded so the colon stands in the same column: "A.ZIP" gets seven blanks. A
    // longer name is kept whole.
    if (prompt.size() < kNameWidth) prompt.resize(kNameWidth, ' ');
    console.Write(prompt + ": ");
    for (;;) {
      console.WriteColour(msg::kInputColour);
      description = console.ReadLine();
      // An empty line asks again without repeating the prompt. The carrier test is what ends the
      // loop once the caller is gone.
      if (!description.empty() || !console.CarrierPresent()) break;
    }
  }
  // A line typed just as the carrier went is not trusted to be the whole description.
  if (!console.CarrierPresent()) description = msg::kNoDescriptionBy + node::Files().caller_name;
  return description;
}

bool AskKeywordsWanted() {
  door::DoorConsole& console = door::Console();
  std::string answer;
  for (;;) {
    console.WriteColour(msg::kPromptColour);
    console.WriteLine("");
    console.Write(msg::kKeywordsWanted);
    console.WriteColour(msg::kInputColour);
    answer = console.ReadLine();
    // Only a single letter counts, in either case. Anything else, "yes" or an empty line included,
    // brings the question back while the carrier holds.
    if (answer == "Y" || answer == "y" || answer == "N" || answer == "n") break;
    if (!console.CarrierPresent()) break;
  }
  return answer == "Y" || answer == "y";
}

void AskKeywords(Keywords& keywords) {
  door::DoorConsole& console = door::Console();
  if (!console.CarrierPresent()) return;
  // The dialogue may stop early, so old keywords are cleared first and cannot survive behind the
  // new ones.
  for (std::string& slot : keywords.slots) slot.clear();
  // Set before the first answer, so it holds even when the caller enters no keyword at all.
  keywords.entered = true;
  console.WriteColour(msg::kPromptColour);
  console.WriteLine(msg::kKeywordsHeader);
  for (int k = 1; k <= kMaxKeywords; ++k) {
    console.Write(msg::kKeywordNumber + std::to_string(k) + ": ");
    console.WriteColour(msg::kInputColour);
    // Keyword 1 goes to index 0 and keyword 5 to index 4. Index 5 is only cleared.
    std::string& slot = keywords.slots[static_cast<size_t>(k - 1)];
    slot = console.ReadLine();
    console.WriteColour(msg::kPromptColour);
    if (slot.empty()) break;
  }
}

DescFile FindDescFile() {
  DescFile desc;
  // The order gives the preference: "*.SDI" is tried only when no "*.DIZ" matches.
  for (const char* pattern : {"*.DIZ", "*.SDI"}) {
    dos::FindData data;
    if (dos::FindFirst(pattern, dos::kAnyFile, data) == dos::kOk) {
      desc.found = true;
      desc.name = data.name;
      break;
    }
  }
  return desc;
}

std::string ReadDescFile(const std::string& name) {
  platform::rt::TextFile file;
  file.Assign(node::Environment().node_path + name);
  // The scan may unpack it from the caller's archive, where it can be a symbolic link: what
  // it points to (any file this program may read) must not become the file's public text.
  if (file.ResetNoLink() != dos::kOk) {
    platform::screen::WriteAt(20, 1, 15, name + msg::kDescFileNotFound);
    return "";
  }
  std::string text;
  std::string line;
  for (int n = 0; n < kMaxDescLines && file.ReadLine(line); ++n) {
    if (line.size() > kMaxDescLineLength) line.resize(kMaxDescLineLength);
    text += line;
    text += '\r';
  }
  file.Close();
  return text;
}

}  // namespace quillon::settledl
