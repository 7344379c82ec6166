// The message log: a file named by QUILLON_LOG and the system log when QUILLON_SYSLOG asks.
#include "platform/message_log.h"

#include <errno.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/screen.h"
#include "platform/settings.h"

namespace quillon::platform::message_log {
namespace {

struct LogState {
  bool decided = false;
  std::string path;
  int fd = -1;
  bool syslog = false;
  int facility = LOG_USER;
  bool syslog_open = false;
  int node = -1;
  std::string program;
};

LogState& TheLogState() {
  static LogState& l = *new LogState;  // written to by exit handlers while the process ends
  return l;
}

bool FacilityOf(const std::string& name, int& facility) {
  static const struct {
    const char* name;
    int value;
  } kFacilities[] = {{"on", LOG_USER},       {"user", LOG_USER},     {"daemon", LOG_DAEMON},
                     {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},
                     {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
                     {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7}};
  for (const auto& f : kFacilities) {
    if (name == f.name) {
      facility = f.value;
      return true;
    }
  }
  return false;
}

LogState& Decided() {
  LogState& l = TheLogState();
  if (l.decided) return l;
  l.decided = true;
  l.path = Setting("LOG").value_or("");
  l.syslog = FacilityOf(Setting("SYSLOG").value_or(""), l.facility);
  // The program as the BBS's batch file names it: STAGEDL, SETTLEUL, ...
  for (const char* p = program_invocation_short_name; p != nullptr && *p != '\0'; ++p) {
    l.program += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  if (l.program.empty()) l.program = "QUILLON";
  return l;
}

std::string Escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 32 || c == 127) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += screen::Cp437ToUtf8(c);
    }
  }
  return out;
}

void WriteAll(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void SetNode(int node) { TheLogState().node = node; }

std::string Format(std::string_view text) {
  LogState& l = Decided();
  std::string node = l.node < 0 ? "-" : std::to_string(l.node);
  return l.program + " node " + node + ": " + Escaped(text);
}

void Write(std::string_view text) {
  LogState& l = Decided();
  if (l.path.empty() && !l.syslog) return;
  std::string line = Format(text);
  if (!l.path.empty()) {
    if (l.fd < 0) {
      l.fd = ::open(l.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    }
    if (l.fd >= 0) {
      clock::DateTime t = clock::Now();
      char when[32];
      std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                    t.hour, t.minute, t.second);
      WriteAll(l.fd, when + line + "\n");
    }
  }
  if (l.syslog) {
    if (!l.syslog_open) {
      // The ident must outlive every later call: the state's program name does.
      ::openlog(l.program.c_str(), LOG_PID | LOG_NDELAY, l.facility);
      l.syslog_open = true;
    }
    ::syslog(LOG_NOTICE, "%s", line.c_str() + l.program.size() + 1);
  }
}

void ResetMessageLogForTests() {
  LogState& l = TheLogState();
  if (l.fd >= 0) ::close(l.fd);
  if (l.syslog_open) ::closelog();
  l = LogState{};
}

}  // namespace quillon::platform::message_log
