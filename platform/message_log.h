// The message log: every message a program shows the sysop on the local screen is also
// written, one line each, where the sysop can read it after the screen is gone or when
// there is none (a node started by inetd, systemd or socat runs without one).
//
// Settings: QUILLON_LOG=PATH appends "YYYY-MM-DD HH:MM:SS PROGRAM node N: text" lines to
// PATH (each line one write, so the nodes of a host can share one file); QUILLON_SYSLOG=on
// (or a facility: user, daemon, local0 .. local7) sends the same to the system log. Bytes
// below 32 and 127 become \xNN, the others the CP437 glyph in UTF-8. Nothing ever goes to
// standard output or error: under inetd they may be the caller's line.
#pragma once

#include <string>
#include <string_view>

namespace quillon::platform::message_log {

// The node the program serves, once it is known ("-" before).
void SetNode(int node);
// One message, CP437 text as the screen shows it.
void Write(std::string_view text);
// The line as the log file gets it, without time and end of line ("PROGRAM node N: text").
std::string Format(std::string_view text);
// Tests: forgets the settings, the node and the open log.
void ResetMessageLogForTests();

}  // namespace quillon::platform::message_log
