// The ZMODEM transfer: sz and rz as child processes, their pipes relayed to the node's line.
//
// The line is opened through the line layer, so every kind the programs use works here and
// telnet is decoded and escaped by the same code; no UTF-8 translation is ever asked for,
// the stream is binary. What completed is read from the engines' own reports (-v on
// standard error): a file counts only when its closing report came and the bytes on disk
// agree. rz runs in a private directory: restricted (no paths, no dot files), and every
// file it starts is hard-linked at once, so a part it would remove after an error is still
// there for the abort directory.
#include "tools/zmodem_transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "common/bimodem_log.h"
#include "common/node_env.h"
#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/idle.h"
#include "platform/pc/line.h"
#include "platform/pc/machine.h"
#include "platform/settings.h"

namespace quillon::tools::zmodem {
namespace {

namespace pc = platform::pc;
namespace idle = platform::idle;

// Bytes from the caller held for a child that is not reading.
constexpr size_t kHoldForChild = 65536;
// A side that moved less than this in a wait's time is not streaming a file.
constexpr uint64_t kStreamingBytes = 1024;

uint64_t NowMs() { return platform::clock::Milliseconds(); }

void Say(const std::string& text) {
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

void Complain(const std::string& text) { std::fprintf(stderr, "quillon transfer: %s\n", text.c_str()); }

// One engine run: the child and the three pipes.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  bool exited = false;
  int status = 0;
};

bool Spawn(const std::vector<std::string>& argv, const std::string& dir, Child& child,
           std::string& error) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return error = std::strerror(errno), false;
  if (pipe2(out, O_CLOEXEC) != 0) return error = std::strerror(errno), false;
  if (pipe2(err, O_CLOEXEC) != 0) return error = std::strerror(errno), false;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return error = std::strerror(errno), false;
  if (pid == 0) {
    // An engine must not outlive the transfer that relays for it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close_range(3, ~0U, 0);  // the caller's socket among them
    signal(SIGPIPE, SIG_DFL);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    setenv("ZMODEM_RESTRICTED", "1", 1);
    execvp(args[0], args.data());
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  child.pid = pid;
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  for (int fd : {child.in, child.out, child.err}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return true;
}

// What one engine run came to.
struct Outcome {
  std::string report;  // the engine's standard error
  bool carrier_lost = false;
  bool timed_out = false;
  bool exited_ok = false;
  bool closed = false;  // stopped after the engine had ended the session
};

// Moves bytes both ways until the child is done, the caller has gone, or nothing moved for
// the wait. `on_tick` runs on every round (rz's directory is watched from it).
class Relay {
 public:
  Relay(pc::Line& line, Child& child, int wait_seconds, uint64_t deadline_ms, bool receiver)
      : line_(line), child_(child), wait_ms_(static_cast<uint64_t>(wait_seconds) * 1000),
        deadline_ms_(deadline_ms), receiver_(receiver), gate_open_(!receiver) {}

  template <typename Tick>
  Outcome Run(Tick on_tick) {
    Outcome o;
    out_src_ = idle::AddSource(child_.out, POLLIN, [this](short) { FromChild(); });
    err_src_ = idle::AddSource(child_.err, POLLIN, [this](short) { ChildReport(); });
    in_src_ = idle::AddSource(child_.in, 0, [this](short) { ToChild(); });
    uint64_t now = NowMs();
    window_at_ = now;
    caller_at_ = now;
    for (;;) {
      on_tick();
      FromCaller();
      ToChild();
      if (out_src_ >= 0) idle::SetSourceEvents(out_src_, line_.HasRoom() ? POLLIN : 0);
      line_.Poll();
      Reap();
      if (child_.exited && out_src_ < 0 && err_src_ < 0) break;
      // A hang-up signal (the BBS saw carrier go) is carrier loss too.
      if (!line_.Carrier() || idle::HangupReceived()) {
        o.carrier_lost = true;
        HandOverTheRest(on_tick);
        break;
      }
      now = NowMs();
      if (now - window_at_ >= wait_ms_) {
        // A wait's time in which the caller said nothing and neither side streamed: the
        // caller is not there any more (or never started).
        if (caller_at_ <= window_at_ && window_bytes_ < kStreamingBytes) {
          o.timed_out = true;
          break;
        }
        window_at_ = now;
        window_bytes_ = 0;
      }
      if (deadline_ms_ != 0 && now >= deadline_ms_) {
        o.timed_out = true;
        break;
      }
      // rz has said goodbye: what it received is told already, and a sender that left
      // without its "over and out" would keep rz asking for half a minute.
      if (goodbye_at_ != 0 && now - goodbye_at_ >= 2000) {
        o.closed = true;
        break;
      }
      idle::Idle(50);
    }
    if (!child_.exited) {
      kill(child_.pid, SIGKILL);  // at once: rz must not clean up the part it has
      while (waitpid(child_.pid, &child_.status, 0) < 0 && errno == EINTR) {
      }
      child_.exited = true;
    }
    // What the engine said and sent last (sz's closing "over and out").
    while (err_src_ >= 0) ChildReport();
    while (out_src_ >= 0 && line_.Carrier()) FromChild(true);
    if (line_.Carrier()) line_.Drain(5000);
    Close();
    o.report = report_;
    o.exited_ok = o.closed || (WIFEXITED(child_.status) && WEXITSTATUS(child_.status) == 0);
    return o;
  }

 private:
  // The caller has gone: what arrived before is still the engine's to write (the part of
  // a file), so it gets it and a moment to take it in before it is stopped.
  template <typename Tick>
  void HandOverTheRest(Tick on_tick) {
    uint64_t until = NowMs() + 2000, idle_since = NowMs();
    while (NowMs() < until && !child_.exited) {
      FromCaller();
      ToChild();
      on_tick();
      Reap();
      if (line_.HasInput() || !pending_.empty()) {
        idle_since = NowMs();
      } else if (NowMs() - idle_since >= 300) {
        break;
      }
      if (err_src_ >= 0) ChildReport();
      pollfd p{child_.in, POLLOUT, 0};
      poll(&p, child_.in >= 0 && !pending_.empty() ? 1 : 0, 20);
    }
  }
  void FromCaller() {
    bool any = false;
    while (line_.HasInput() && pending_.size() - pending_at_ < kHoldForChild) {
      char b = static_cast<char>(line_.TakeInput());
      any = true;
      if (gate_open_) {
        pending_.push_back(b);
        continue;
      }
      // Until the caller's sender speaks, what comes is what its receiver of the sending
      // phase still says (a repeated goodbye would end rz's session before it began).
      // Receivers send hex headers only; a sender opens with ZRQINIT or a binary header.
      held_.push_back(b);
      size_t at = std::string::npos;
      for (const char* start : {"\x18" "B00", "\x18" "A", "\x18" "C"}) {
        at = std::min(at, held_.find(start));
      }
      if (at != std::string::npos) {
        size_t from = at;
        while (from > 0 && at - from < 2 && held_[from - 1] == '*') --from;
        pending_.append(held_, from, std::string::npos);
        held_.clear();
        gate_open_ = true;
      } else if (held_.size() > 64) {
        held_.erase(0, held_.size() - 8);
      }
    }
    if (any) caller_at_ = NowMs();
  }
  void ToChild() {
    if (child_.in < 0) return;
    while (pending_at_ < pending_.size()) {
      ssize_t n = write(child_.in, pending_.data() + pending_at_, pending_.size() - pending_at_);
      if (n > 0) {
        pending_at_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      // The child stopped reading for good; what the caller sends now is for nobody.
      pending_at_ = pending_.size();
      break;
    }
    if (pending_at_ == pending_.size()) {
      pending_.clear();
      pending_at_ = 0;
    }
    idle::SetSourceEvents(in_src_, pending_.empty() ? 0 : POLLOUT);
  }
  void FromChild(bool draining = false) {
    if (!draining && !line_.HasRoom()) return;
    char buffer[4096];
    ssize_t n = read(child_.out, buffer, sizeof buffer);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) line_.Transmit(static_cast<uint8_t>(buffer[i]));
      window_bytes_ += static_cast<uint64_t>(n);
      // The end-of-session header (ZFIN) rz sends in answer to the sender's.
      if (receiver_ && goodbye_at_ == 0) {
        tail_.append(buffer, static_cast<size_t>(n));
        if (tail_.find("\x18" "B0800000000022d") != std::string::npos) goodbye_at_ = NowMs();
        if (tail_.size() > 32) tail_.erase(0, tail_.size() - 32);
      }
      if (draining) line_.Drain(1000);
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (draining) {
        pollfd p{child_.out, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) Stop(out_src_, child_.out);
      }
      return;
    }
    Stop(out_src_, child_.out);
  }
  void ChildReport() {
    char buffer[4096];
    ssize_t n = read(child_.err, buffer, sizeof buffer);
    if (n > 0) {
      report_.append(buffer, static_cast<size_t>(n));
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (child_.exited) Stop(err_src_, child_.err);
      return;
    }
    Stop(err_src_, child_.err);
  }
  void Stop(idle::SourceId& src, int& fd) {
    if (src >= 0) idle::RemoveSource(src);
    src = -1;
    if (fd >= 0) close(fd);
    fd = -1;
  }
  void Reap() {
    if (child_.exited) return;
    if (waitpid(child_.pid, &child_.status, WNOHANG) == child_.pid) {
      child_.exited = true;
      Stop(in_src_, child_.in);
    }
  }
  void Close() {
    Stop(in_src_, child_.in);
    Stop(out_src_, child_.out);
    Stop(err_src_, child_.err);
  }

  pc::Line& line_;
  Child& child_;
  uint64_t wait_ms_, deadline_ms_;
  bool receiver_;
  bool gate_open_;
  std::string held_;  // the caller's bytes before its sender spoke
  std::string pending_, report_;
  size_t pending_at_ = 0;
  idle::SourceId out_src_ = -1, err_src_ = -1, in_src_ = -1;
  uint64_t window_at_ = 0, caller_at_ = 0, window_bytes_ = 0;
  std::string tail_;  // the child's last bytes out
  uint64_t goodbye_at_ = 0;
};

// --- The engines' reports ---------------------------------------------------------------

// One file as sz or rz told of it.
struct Reported {
  std::string name;
  bool closed = false;  // the engine's closing line for it came
  int64_t bytes = -1;   // as that line says
  int64_t total = -1;   // the size the sender announced (rz)
  int64_t bps = 0;      // bytes a second, the last the engine told
  bool skipped = false;   // sz: the receiver did not want it
  int64_t sent = 0;       // sz: how far its data went out
  bool followed = false;  // sz: the next file was started, so this one was answered
};

std::vector<std::string> ReportLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

int64_t NumberAfter(const std::string& line, const char* label) {
  size_t at = line.find(label);
  if (at == std::string::npos) return -1;
  at += std::strlen(label);
  while (at < line.size() && line[at] == ' ') ++at;
  int64_t v = 0;
  bool any = false;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
    v = v * 10 + (line[at++] - '0');
    any = true;
    if (v > (int64_t{1} << 50)) break;
  }
  return any ? v : -1;
}

// sz -vv: "Sending: NAME", progress "Bytes Sent: N/ TOTAL BPS:X ETA ..", for a file the
// receiver took whole often (not always) "Bytes Sent: N   BPS:X" (no total, no ETA), for
// one it refused "sz: skipped: PATH", and "Transfer complete" when every file was answered.
// rz -vvv: "Receiving: NAME", progress "Bytes received: N/ TOTAL BPS:X ETA ..", and at its
// end "Bytes received: N/ TOTAL BPS:X" without the ETA.
std::vector<Reported> ParseReport(const std::string& text, bool receiving) {
  std::vector<Reported> files;
  const char* start = receiving ? "Receiving: " : "Sending: ";
  const char* bytes = receiving ? "Bytes received:" : "Bytes Sent:";
  for (const std::string& line : ReportLines(text)) {
    if (line.rfind(start, 0) == 0) {
      if (!files.empty()) files.back().followed = true;
      Reported r;
      r.name = line.substr(std::strlen(start));
      files.push_back(r);
      continue;
    }
    if (files.empty()) continue;
    Reported& r = files.back();
    if (line.rfind(bytes, 0) == 0) {
      int64_t at = NumberAfter(line, bytes);
      size_t slash = line.find('/');
      int64_t total = slash == std::string::npos ? -1 : NumberAfter(line.substr(slash), "/");
      if (total > 0) r.total = total;
      r.sent = std::max(r.sent, at);
    }
    // A receiver that has just taken a file refuses it when a lost answer makes sz offer it
    // again; only a refusal before the data went out (it had the file already) is one.
    if (!receiving && line.find("skipped:") != std::string::npos &&
        (r.total < 0 || r.sent + 1024 < r.total)) {
      r.skipped = true;
    }
    if (line.rfind(bytes, 0) != 0) continue;
    int64_t bps = NumberAfter(line, "BPS:");
    if (bps >= 0) r.bps = bps;
    if (line.find("ETA") != std::string::npos) continue;
    int64_t n = NumberAfter(line, bytes);
    size_t slash = line.find('/');
    if (receiving) {
      if (slash == std::string::npos) continue;
      r.bytes = n;
      r.closed = n >= 0 && n == r.total;
    } else if (slash == std::string::npos) {
      r.bytes = n;
      r.closed = n >= 0;
    }
  }
  return files;
}

// The log's rate: tenths of a character a second, as much as the field holds.
int16_t LogRate(int64_t bytes_per_second) {
  int64_t tenths = bytes_per_second * 10;
  return static_cast<int16_t>(std::clamp<int64_t>(tenths, 0, 32767));
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int64_t SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void RemoveTree(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d != nullptr) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      if (IsDir(path)) {
        RemoveTree(path);
      } else {
        unlink(path.c_str());
      }
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

// rz's private directory: what it makes there is linked into `keep` as it appears.
struct Arrivals {
  std::string in, keep;
  std::vector<std::string> names;  // in the order they appeared; kept as keep/<index>
  void Watch() {
    DIR* d = opendir(in.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      std::string from = in + "/" + name;
      if (!S_ISREG(Mode(from))) continue;
      if (link(from.c_str(), Kept(names.size()).c_str()) == 0) names.push_back(name);
    }
    closedir(d);
  }
  std::string Kept(size_t i) const { return keep + "/" + std::to_string(i); }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }
};

// Puts a kept file into `dir` under a DOS name no file there has yet; the name, or empty.
std::string PutInto(const std::string& kept, const std::string& dir, const std::string& sent_name) {
  std::string name = DosName(sent_name);
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 0; n < 1000; ++n) {
    std::string tried = name;
    if (n > 0) {
      std::string tail = "~" + std::to_string(n);
      tried = base.substr(0, 8 - tail.size()) + tail + ext;
    }
    // Names on the host differ in case only where DOS would see one file.
    platform::dos::FindData found;
    if (platform::dos::FindFirst(dir + tried, 0x37, found) == 0) continue;
    if (link(kept.c_str(), (dir + tried).c_str()) == 0) {
      unlink(kept.c_str());
      return tried;
    }
    if (errno != EEXIST) return "";
  }
  return "";
}

std::string Describe(const Outcome& o) {
  if (o.carrier_lost) return "the caller hung up";
  if (o.timed_out) return "nothing came from the caller in time";
  return o.exited_ok ? "done" : "the engine gave up";
}

}  // namespace

std::string DosName(const std::string& sent_name) {
  // The name after any path the sender put in front of it.
  std::string name = sent_name;
  size_t cut = name.find_last_of("/\\:");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  auto clean = [](const std::string& part, size_t width) {
    std::string out;
    for (unsigned char c : part) {
      if (out.size() == width) break;
      if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
      bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
      out += ok && c != 0 ? static_cast<char>(c) : '_';
    }
    return out;
  };
  size_t dot = name.find_last_of('.');
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  base = clean(base, 8);
  ext = clean(ext, 3);
  if (base.empty()) base = "UPLOAD";
  return ext.empty() ? base : base + "." + ext;
}

bool NodeLine(std::string& wiring, bool& telnet, std::string& error) {
  auto text = platform::Setting("UART");
  std::vector<pc::UartSpec> specs;
  if (!text || !pc::ParseUartSetting(*text, specs, error)) {
    if (error.empty()) error = "QUILLON_UART names no line (or give --line)";
    else error = "QUILLON_UART: " + error;
    return false;
  }
  const pc::UartSpec* chosen = specs.size() == 1 ? &specs[0] : nullptr;
  uint16_t base = node::EnvironmentNumber("WCBASEID", 0, 0);
  for (const pc::UartSpec& s : specs) {
    if (base != 0 && s.base == base) chosen = &s;
  }
  if (chosen == nullptr) {
    error = specs.empty() ? "QUILLON_UART names no line (or give --line)"
                          : "QUILLON_UART has several UARTs and none at WCBASEID (or give --line)";
    return false;
  }
  if (chosen->line == "none") {
    error = "the node's UART has nothing plugged in (QUILLON_UART says none)";
    return false;
  }
  wiring = chosen->line;
  telnet = chosen->telnet;
  return true;
}

int Run(const Plan& plan) {
  // SIGHUP ends the call, not the transfer: the log is still written.
  idle::InstallSignalHandlers();
  idle::SetHangupEndsCallOnly(true);
  // The caller's clock is the wall's: a test's virtual delays would end every wait at once.
  platform::clock::SetVirtualDelays(false);
  std::string error;
  std::unique_ptr<pc::Line> line = pc::OpenHostLine(plan.wiring, plan.telnet, error);
  if (!line) {
    Complain(error);
    return 1;
  }
  // rz's private directory beside the upload directory's files, so a file is moved by a
  // link, never copied.
  Arrivals arrivals;
  std::string work = plan.upload.host + ".quillon-zmodem-" + std::to_string(getpid());
  arrivals.in = work + "/in";
  arrivals.keep = work + "/keep";
  if (mkdir(work.c_str(), 0700) != 0 || mkdir(arrivals.in.c_str(), 0700) != 0 ||
      mkdir(arrivals.keep.c_str(), 0700) != 0) {
    Complain("cannot make a work directory in " + plan.upload.host + ": " + std::strerror(errno));
    RemoveTree(work);
    return 1;
  }

  uint64_t start = NowMs();
  uint64_t deadline = plan.time_limit_minutes > 0
                          ? start + static_cast<uint64_t>(plan.time_limit_minutes) * 60000
                          : 0;
  if (plan.port_speed > 0) line->SetFormat(115200 / plan.port_speed, 0x03);
  line->SetControl(pc::kLineDtr | pc::kLineRts);
  Say("line     " + line->Describe() + (plan.telnet ? " (telnet)" : ""));
  // A listening line or a modem may have no caller yet.
  while (!line->Carrier() && !idle::HangupReceived() &&
         NowMs() - start < static_cast<uint64_t>(plan.wait_seconds) * 1000) {
    line->Poll();
    idle::Idle(100);
  }

  std::vector<node::BiModemLogRecord> records;
  bool carrier = line->Carrier() && !idle::HangupReceived();
  if (!carrier) Say("no caller on the line");
  // Telnet clients may not agree to binary: every control byte is escaped both ways then,
  // so no CR NUL rule can touch the stream.
  std::vector<std::string> common{"-b"};
  if (plan.telnet) common.push_back("-e");

  if (carrier && !plan.send.empty()) {
    std::vector<std::string> argv{"sz", "-vv"};
    argv.insert(argv.end(), common.begin(), common.end());
    argv.push_back("--");
    for (const FileToSend& f : plan.send) argv.push_back(f.host);
    Child child;
    if (!Spawn(argv, "", child, error)) {
      Complain("cannot start sz: " + error);
      RemoveTree(work);
      return 1;
    }
    Relay relay(*line, child, plan.wait_seconds, deadline, false);
    uint64_t began = NowMs();
    Outcome o = relay.Run([] {});
    uint64_t took_ms = std::max<uint64_t>(NowMs() - began, 1);
    bool all_answered = o.exited_ok && o.report.find("Transfer complete") != std::string::npos;
    int64_t total_bytes = 0;
    for (const FileToSend& f : plan.send) total_bytes += std::max<int64_t>(SizeOf(f.host), 0);
    if (plan.verbose) std::fprintf(stderr, "sz reported:\n%s\n", o.report.c_str());
    std::vector<Reported> told = ParseReport(o.report, false);
    for (const FileToSend& f : plan.send) {
      auto it = std::find_if(told.begin(), told.end(),
                             [&](const Reported& r) { return r.name == BaseName(f.host); });
      // Taken whole: its closing report, or the receiver's answer to it (the next file, or
      // the end of a batch every file of which was answered), and no refusal.
      bool whole = it != told.end() && !it->skipped &&
                   ((it->closed && it->bytes == SizeOf(f.host)) || it->followed || all_answered);
      if (!whole) {
        Say("not sent " + f.logged);
        continue;
      }
      node::BiModemLogRecord r;
      r.SetDirection('S');
      r.SetStatus('C');
      r.SetPathField(f.logged);
      r.SetRate(LogRate(it->bps > 0 ? it->bps : total_bytes * 1000 / static_cast<int64_t>(took_ms)));
      records.push_back(r);
      Say("sent     " + f.logged + " (" + std::to_string(SizeOf(f.host)) + " bytes)");
    }
    Say("sending: " + Describe(o));
    carrier = !o.carrier_lost && line->Carrier() && !idle::HangupReceived();
  }

  if (carrier) {
    std::vector<std::string> argv{"rz", "-vvv", "-R", "-R"};
    argv.insert(argv.end(), common.begin(), common.end());
    Child child;
    if (!Spawn(argv, arrivals.in, child, error)) {
      Complain("cannot start rz: " + error);
      RemoveTree(work);
      return 1;
    }
    Relay relay(*line, child, plan.wait_seconds, deadline, true);
    Outcome o = relay.Run([&] { arrivals.Watch(); });
    arrivals.Watch();
    if (plan.verbose) std::fprintf(stderr, "rz reported:\n%s\n", o.report.c_str());
    std::vector<Reported> told = ParseReport(o.report, true);
    std::vector<bool> used(told.size(), false);
    for (size_t i = 0; i < arrivals.names.size(); ++i) {
      const std::string& name = arrivals.names[i];
      // The report that names this file; else the first of those naming none on disk.
      size_t match = told.size();
      for (size_t k = 0; k < told.size() && match == told.size(); ++k) {
        if (!used[k] && BaseName(told[k].name) == name) match = k;
      }
      for (size_t k = 0; k < told.size() && match == told.size(); ++k) {
        bool on_disk = std::find(arrivals.names.begin(), arrivals.names.end(),
                                 BaseName(told[k].name)) != arrivals.names.end();
        if (!used[k] && !on_disk) match = k;
      }
      const Reported* rep = match < told.size() ? &told[match] : nullptr;
      if (rep != nullptr) used[match] = true;
      std::string kept = arrivals.Kept(i);
      bool whole = rep != nullptr && rep->closed && rep->bytes == SizeOf(kept);
      const Place& target = whole ? plan.upload : plan.abort_place;
      if (!whole && !IsDir(target.host) && mkdir(target.host.c_str(), 0755) != 0) {
        Complain("cannot make abort directory " + target.host + ": " + std::strerror(errno));
        continue;
      }
      std::string placed = PutInto(kept, target.host, name);
      if (placed.empty()) {
        Complain("cannot place " + name + " in " + target.host + ": " + std::strerror(errno));
        continue;
      }
      node::BiModemLogRecord r;
      r.SetDirection('R');
      r.SetStatus(whole ? 'C' : 'A');
      r.SetPathField(target.written + placed);
      r.SetRate(LogRate(rep != nullptr ? rep->bps : 0));
      records.push_back(r);
      Say(std::string(whole ? "received " : "aborted  ") + target.host + placed + " (" +
          std::to_string(SizeOf(target.host + placed)) + " bytes)");
    }
    Say("receiving: " + Describe(o));
  }
  RemoveTree(work);
  if (line->Carrier()) line->Drain(5000);
  if (!node::WriteBiModemLog(plan.log, records, error)) {
    Complain("cannot write " + plan.log + ": " + error);
    return 1;
  }
  Say("logged   " + std::to_string(records.size()) + " record(s) in " + plan.log);
  return 0;
}

}  // namespace quillon::tools::zmodem
