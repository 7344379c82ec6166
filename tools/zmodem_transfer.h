// A real transfer on the caller's line: lrzsz's sz sends the files the caller asked for,
// then lrzsz's rz takes what the caller sends, both relayed between their pipes and the
// node's line (telnet escaping included), and the outcome is told file by file so that
// BIMODEM.LOG can say what really happened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::tools::zmodem {

struct FileToSend {
  std::string host;    // the file on this machine
  std::string logged;  // its path as the log names it
};

// A directory as the configuration writes it (DOS or host form, ending in its separator)
// and where it is on this machine (ending in '/').
struct Place {
  std::string written, host;
};

struct Plan {
  std::vector<FileToSend> send;
  Place upload, abort_place;
  std::string log;          // host path of BIMODEM.LOG
  std::string wiring;       // the line, as in QUILLON_UART ("fd:3", "listen:HOST:PORT", ...)
  bool telnet = false;
  int wait_seconds = 60;    // for the caller to connect, start, or go on
  int time_limit_minutes = 0;  // the caller's time left; 0: none
  uint32_t port_speed = 0;  // a terminal device's rate; 0: leave it
  bool verbose = false;     // the engines' own reports on standard error
};

// The line the node's programs use: the QUILLON_UART entry at the node's base address
// (WCBASEID), or its only entry. False with `error` when there is none to use.
bool NodeLine(std::string& wiring, bool& telnet, std::string& error);

// Runs the transfer and writes the log. Answers 0 when the transfer ran (also when the
// caller left in the middle: the log says what arrived), 1 with a message on standard
// error when it could not start or the log could not be written.
int Run(const Plan& plan);

// The name a received file gets on disk: DOS's 8.3 in upper case, characters DOS refuses
// replaced by '_'. Never empty, never holds a separator, a blank, a comma or a control byte.
std::string DosName(const std::string& sent_name);

}  // namespace quillon::tools::zmodem
