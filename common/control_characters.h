// Control characters (codes 0 to 31 and 127) in text that came from outside: a DOS file name
// holds none; in a description or a log line they would move a terminal's cursor, clear its
// screen, ring its bell or end the line early.
#pragma once

#include <string>
#include <string_view>

namespace quillon::node {

bool IsControlCharacter(char c);
bool HasControlCharacter(std::string_view text);
std::string WithoutControlCharacters(std::string_view text);
// Each control character as \xHH (ESC as \x1B, CR as \x0D), every other byte as it is: the
// text for a line of a log or for the sysop's terminal, where it can neither split the line
// nor act on the terminal.
std::string EscapedControlCharacters(std::string_view text);

}  // namespace quillon::node
