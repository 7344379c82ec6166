// The programs as a sysop runs them, on a BBS of many files: SETTLEDL settling uploads with
// and without the sysop's scan (and the scan's batch file run directly, the floor a scanned
// upload is measured against), SETTLEUL settling downloads, PWLIST over every file and
// STAGEDL with a FILES.LST of many names. Each figure is per file: wall time, system calls
// of the program itself (strace -c, a run of its own), bytes it wrote (wchar of
// /proc/PID/io) and its peak resident memory. Runs alternate in rounds, so a busy machine
// weighs on all alike; every figure is given as the range over the rounds. Within a round
// the three upload runs (no scan, scan, the batch file directly) alternate --repeats times
// and each counts with its median, so that one slow flush of a shared disk does not make
// the round's scan ratio.
//
// program_bench [--files N] [--uploads N] [--downloads N] [--names N] [--rounds N]
//               [--repeats N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/bimodem_log.h"

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

struct Options {
  long files = 200000, uploads = 100, downloads = 500, names = 2000, rounds = 5, repeats = 3;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "program_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string BinDir() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "bin";
}

struct Outcome {
  double seconds = 0;
  long max_rss_kb = 0;
  uint64_t written = 0;  // wchar: bytes the program passed to write calls
  int exit_code = -1;
};

uint64_t WrittenBytes(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// Runs `argv` in `cwd` with exactly `env` and `keyboard` as standard input.
Outcome Run(const std::vector<std::string>& argv, const Env& env, const std::string& cwd,
            const std::string& keyboard = "") {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (std::string& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  int in[2];
  if (::pipe(in) != 0) Die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  Outcome o;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    Die("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (!keyboard.empty() && ::write(in[1], keyboard.data(), keyboard.size()) < 0) Die("keyboard");
  ::close(in[1]);
  siginfo_t info{};
  while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0) {
  }
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.written = WrittenBytes(pid);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  o.max_rss_kb = usage.ru_maxrss;
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// System calls of the program itself (not of what it starts), from strace's summary.
long SystemCalls(const std::vector<std::string>& argv, const Env& env, const std::string& cwd,
                 const std::string& keyboard, const std::string& scratch) {
  const std::string out = scratch + "/strace.out";
  std::vector<std::string> traced{"/usr/bin/strace", "-c", "-o", out};
  traced.insert(traced.end(), argv.begin(), argv.end());
  if (!fs::exists(traced[0])) return -1;
  Run(traced, env, cwd, keyboard);
  std::ifstream in(out);
  std::string line;
  long total = -1;
  while (std::getline(in, line)) {
    if (line.find("total") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string percent, seconds, usecs, calls;
    fields >> percent >> seconds >> usecs >> calls;
    total = std::atol(calls.c_str());
  }
  return total;
}

void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) Die("failed: " + command);
}

void WriteLog(const std::string& path, char direction, const std::vector<std::string>& files) {
  std::string bytes;
  for (size_t i = 0; i < files.size(); ++i) {
    quillon::node::BiModemLogRecord r;
    r.SetDirection(direction);
    r.SetStatus('C');
    r.SetPathField(files[i]);
    r.SetDescriptionField("Benchmark file " + std::to_string(i + 1));
    r.SetRate(900);
    bytes.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
  }
  std::ofstream(path, std::ios::binary) << bytes;
}

// A BBS made by the sysop tool; `pristine` is kept to put it back before each changing run.
struct Bbs {
  std::string dir, pristine;
  Env env;
  std::string node() const { return dir + "/NODE1/"; }
  void Restore() const { Shell("rm -rf '" + dir + "' && cp -a '" + pristine + "' '" + dir + "'"); }
};

Bbs MakeBbs(const std::string& scratch, const std::string& name, long files, bool local) {
  Bbs b;
  b.dir = scratch + "/" + name;
  b.pristine = scratch + "/" + name + ".pristine";
  std::string command = "'" + BinDir() + "/quillon' makebbs --files " + std::to_string(files) +
                        (local ? " --local" : "") + " '" + b.dir + "' > '" + scratch + "/" +
                        name + ".env'";
  Shell(command);
  std::ifstream lines(scratch + "/" + name + ".env");
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) b.env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  b.env["QUILLON_SCREEN"] = "none";
  b.env["QUILLON_DELAY"] = "virtual";
  b.env["QUILLON_UART"] = "";  // no caller: nothing is asked over a line
  b.env["TZ"] = "UTC";
  b.env["PATH"] = b.dir + ":/usr/local/bin:/usr/bin:/bin";
  b.env["COMSPEC"] = BinDir() + "/quillon-command";
  return b;
}

struct Row {
  std::string name;
  long files = 0;
  std::vector<double> ms;  // per file, one per round
  std::vector<double> written;
  std::vector<long> rss;
  long calls = -1;
};

std::string Range(std::vector<double> v, const char* format) {
  std::sort(v.begin(), v.end());
  char a[64], b[64];
  std::snprintf(a, sizeof a, format, v.front());
  std::snprintf(b, sizeof b, format, v.back());
  return v.front() == v.back() || std::string(a) == b ? a : std::string(a) + " to " + b;
}

void Add(Row& row, const Outcome& o) {
  if (o.exit_code != 0) Die(row.name + " ended with " + std::to_string(o.exit_code));
  row.ms.push_back(1000 * o.seconds / double(row.files));
  row.written.push_back(double(o.written) / double(row.files));
  row.rss.push_back(o.max_rss_kb);
}

// The median of the outcomes' times, with the largest of their memory and bytes.
Outcome Median(std::vector<Outcome> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Outcome& a, const Outcome& b) { return a.seconds < b.seconds; });
  Outcome m = runs[runs.size() / 2];
  for (const Outcome& o : runs) {
    if (o.exit_code != 0) m.exit_code = o.exit_code;
    m.max_rss_kb = std::max(m.max_rss_kb, o.max_rss_kb);
    m.written = std::max(m.written, o.written);
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long v = std::atol(argv[i + 1]);
    if (a == "--files") opt.files = v;
    else if (a == "--uploads") opt.uploads = v;
    else if (a == "--downloads") opt.downloads = v;
    else if (a == "--names") opt.names = v;
    else if (a == "--rounds") opt.rounds = v;
    else if (a == "--repeats") opt.repeats = std::max(1L, v);
    else Die("unknown option " + a);
  }
  char tmpl[] = "/tmp/program-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("no temporary directory");
  const std::string scratch = tmpl;
  const std::string bin = BinDir();

  // The BBS the settlement programs and PWLIST run on, with the uploads in place; no caller
  // is on the line, so each program settles without asking.
  Bbs bbs = MakeBbs(scratch, "bbs", opt.files, false);
  std::vector<std::string> uploads, downloads;
  for (long i = 0; i < opt.uploads; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "UP%06ld.ZIP", i);
    uploads.push_back(bbs.dir + "/FILES/UPLOADS/" + name);
    std::ofstream(uploads.back(), std::ios::binary) << std::string(4096, 'u');
  }
  for (long i = 0; i < opt.downloads; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "F%07ld.ZIP", 1 + i * (opt.files / opt.downloads));
    downloads.push_back(bbs.dir + "/FILES/GENERAL/" + name);
    std::ofstream(downloads.back(), std::ios::binary) << std::string(4096, 'd');
  }
  WriteLog(bbs.dir + "/UPLOADS.LOG", 'R', uploads);
  WriteLog(bbs.dir + "/DOWNLOADS.LOG", 'S', downloads);
  std::ofstream(bbs.node() + "EP/ULAREA.001", std::ios::binary) << std::string("\3\0", 2);
  Shell("cp -a '" + bbs.dir + "' '" + bbs.pristine + "'");
  Env scan_env = bbs.env;
  const std::string batch = bbs.dir + "/SCANFILE.BAT";

  // STAGEDL needs the sysop's answer: a BBS in local mode, the keyboard typing area 1.
  Bbs local = MakeBbs(scratch, "local", opt.files, true);
  {
    std::ofstream(local.dir + "/BIMODEM.CFG", std::ios::binary) << std::string(655, '\0');
    std::ofstream list(local.node() + "EP/FILES.LST", std::ios::binary);
    for (long i = 0; i < opt.names; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "F%07ld.ZIP\r\n", 1 + i * (opt.files / opt.names));
      list << name;
    }
  }

  Row settle{"SETTLEDL, no scan", opt.uploads}, scanned{"SETTLEDL, one-line scan", opt.uploads},
      direct{"the batch file run directly", opt.uploads},
      settleul{"SETTLEUL", opt.downloads}, pwlist{"PWLIST", opt.files},
      stagedl{"STAGEDL (FILES.LST)", opt.names};
  std::vector<double> ratios;
  const std::vector<std::string> settledl{bin + "/settledl", bbs.dir + "/UPLOADS.LOG"};
  const std::vector<std::string> settleul_cmd{bin + "/settleul", bbs.dir + "/DOWNLOADS.LOG"};
  const std::vector<std::string> stagedl_cmd{bin + "/stagedl", local.dir + "/BIMODEM.CFG"};
  for (long round = 0; round < opt.rounds; ++round) {
    std::vector<Outcome> plain_runs, scanned_runs, direct_runs;
    for (long repeat = 0; repeat < opt.repeats; ++repeat) {
      bbs.Restore();
      plain_runs.push_back(Run(settledl, scan_env, bbs.node()));
      bbs.Restore();
      std::ofstream(batch) << "test -f \"$1\"\n";
      scanned_runs.push_back(Run(settledl, scan_env, bbs.node()));
      Outcome all;
      all.exit_code = 0;
      for (const std::string& u : uploads) {
        Outcome o = Run({bin + "/quillon-command", "/C SCANFILE " + u}, scan_env, bbs.node());
        all.seconds += o.seconds;
        all.written += o.written;
        all.max_rss_kb = std::max(all.max_rss_kb, o.max_rss_kb);
      }
      direct_runs.push_back(all);
    }
    Add(settle, Median(plain_runs));
    Add(scanned, Median(scanned_runs));
    Add(direct, Median(direct_runs));
    ratios.push_back(scanned.ms.back() / (settle.ms.back() + direct.ms.back()));
    bbs.Restore();
    Add(settleul, Run(settleul_cmd, scan_env, bbs.node()));
    Add(pwlist, Run({bin + "/pwlist"}, scan_env, bbs.dir));
    Add(stagedl, Run(stagedl_cmd, local.env, local.node(), "1\r"));
  }
  // System calls, in runs of their own.
  bbs.Restore();
  settle.calls = SystemCalls(settledl, scan_env, bbs.node(), "", scratch);
  bbs.Restore();
  std::ofstream(batch) << "test -f \"$1\"\n";
  scanned.calls = SystemCalls(settledl, scan_env, bbs.node(), "", scratch);
  bbs.Restore();
  settleul.calls = SystemCalls(settleul_cmd, scan_env, bbs.node(), "", scratch);
  pwlist.calls = SystemCalls({bin + "/pwlist"}, scan_env, bbs.dir, "", scratch);
  stagedl.calls = SystemCalls(stagedl_cmd, local.env, local.node(), "1\r", scratch);

  std::printf("%ld files in ALLFILES, %ld rounds, upload runs the median of %ld\n\n",
              opt.files, opt.rounds, opt.repeats);
  std::printf("| run | files | ms per file | system calls per file | bytes written per file | peak memory (KB) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (Row* r : {&settle, &scanned, &direct, &settleul, &pwlist, &stagedl}) {
    std::vector<double> rss(r->rss.begin(), r->rss.end());
    std::string calls = r == &direct ? "" : r->calls < 0 ? "?" : "";
    if (r != &direct && r->calls >= 0) {
      char c[32];
      std::snprintf(c, sizeof c, "%.1f", double(r->calls) / double(r->files));
      calls = c;
    }
    std::printf("| %s | %ld | %s | %s | %s | %s |\n", r->name.c_str(), r->files,
                Range(r->ms, "%.3f").c_str(), calls.c_str(), Range(r->written, "%.0f").c_str(),
                Range(rss, "%.0f").c_str());
  }
  std::printf("\nscanned / (no scan + batch file run directly): %s (goal: at most 1.5)\n",
              Range(ratios, "%.2f").c_str());
  fs::remove_all(scratch);
  return 0;
}
