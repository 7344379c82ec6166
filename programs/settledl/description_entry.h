// The caller's part of an upload: the one-line description and keywords asked over the door
// console, and the long description taken from the file the upload scan leaves behind.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quillon::settledl {

// Keyword slots 1 to 6 as typed (slot 6 is never filled by the dialogue).
struct Keywords {
  std::array<std::string, 6> slots;
  bool entered = false;  // the dialogue ran; when clear the file gets no keywords
};

// Asks for the description of `file_name`; "Description Not Available By " + the caller's
// name when the caller is (or goes) off line.
std::string AskDescription(std::string_view file_name);
// "Do You Wish To Add Keywords (Y/N)? " until Y, y, N or n; false when the caller is gone.
bool AskKeywordsWanted();
// Up to five keywords; nothing changes when the caller is gone.
void AskKeywords(Keywords& keywords);

// The first "*.DIZ", else the first "*.SDI", of the current directory.
struct DescFile {
  bool found = false;
  std::string name;  // no directory
};
DescFile FindDescFile();
// Node path + `name` as at most 14 lines of at most 79 characters, each followed by CR;
// empty (with the "File Not Found" message on the local screen) when it cannot be opened
// or is a symbolic link.
std::string ReadDescFile(const std::string& name);

}  // namespace quillon::settledl
