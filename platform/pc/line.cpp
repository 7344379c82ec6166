// Lines: the common batching and telnet handling, the test line and the host lines.
#include "platform/pc/line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/screen.h"

namespace quillon::platform::pc {
namespace {

// Telnet commands and the options we care about.
constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                  kSe = 240;
constexpr uint8_t kOptBinary = 0, kOptEcho = 1, kOptSga = 3;

constexpr size_t kReadChunk = 4096;
// Received bytes a terminal device's line keeps for the UART before it stops reading (the
// device's own buffer takes over). A line that holds back reads no more than a chunk ahead,
// so the caller's own side feels the back-pressure.
constexpr size_t kInputHold = 65536;
// Bytes the modem may hand over at once after a pause: a 16550A FIFO's worth.
constexpr uint64_t kBurstCharacters = 16;
// A wake brings at least this much line time, so a fast line costs a wake a millisecond,
// not one a byte.
constexpr uint64_t kMinWakeNs = 1000000;
constexpr uint64_t kNanosPerSecond = 1000000000;

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// --- Line -----------------------------------------------------------------------------

void ByteBatch::Grow(size_t need) {
  size_t capacity = std::max<size_t>({need, capacity_ * 2, 8192});
  auto data = std::make_unique<uint8_t[]>(capacity);
  if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

void ByteBatch::Append(std::initializer_list<uint8_t> bytes) {
  if (size_ + bytes.size() > capacity_) Grow(size_ + bytes.size());
  for (uint8_t b : bytes) data_[size_++] = b;
}

void ByteBatch::EraseFront(size_t n) {
  if (n >= size_) {
    size_ = 0;
    return;
  }
  std::memmove(data_.get(), data_.get() + n, size_ - n);
  size_ -= n;
}

Line::Line() { UpdateCharacterTime(); }
Line::~Line() = default;

uint64_t Line::NowNanos() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

// Start bit, data bits, parity and stop bits at 115200 / divisor bits a second, rounded up
// (1.5 stop bits count as 2), so the line is never faster than the UART is set.
void Line::UpdateCharacterTime() {
  uint64_t bits = 1 + 5 + (lcr_ & 3) + ((lcr_ & 0x08) ? 1 : 0) + ((lcr_ & 0x04) ? 2 : 1);
  uint64_t divisor = divisor_ == 0 ? 1 : divisor_;
  char_ns_ = (bits * divisor * kNanosPerSecond + 115199) / 115200;
}

void Line::SetFormat(uint32_t divisor, uint8_t lcr) {
  divisor_ = divisor;
  lcr_ = lcr;
  UpdateCharacterTime();
}

void Line::SetControl(uint8_t dtr_rts) {
  bool rts_rises = (dtr_rts & kLineRts) && !(control_ & kLineRts);
  control_ = dtr_rts;
  if (rts_rises && paced_) {
    // The modem starts its next byte when it sees RTS: it arrives a character time later,
    // never in the instant the driver raises the line.
    credit_ns_ = 0;
    credit_at_ = NowNanos();
  }
}

bool Line::InputDue() {
  if (!HasInput() || !(control_ & kLineRts)) return false;
  if (!paced_) return true;
  uint64_t now = NowNanos();
  if (now > credit_at_) {
    credit_ns_ = std::min(credit_ns_ + (now - credit_at_), kBurstCharacters * char_ns_);
    credit_at_ = now;
  }
  if (credit_ns_ >= char_ns_) return true;
  uint64_t due = now + std::max(char_ns_ - credit_ns_, kMinWakeNs);
  if (wake_at_ == 0 || wake_at_ > due) {
    if (!WakeAt(due)) return true;  // better a byte early than a line that stalls
    wake_at_ = due;
  }
  return false;
}

void Line::Woken() {
  wake_at_ = 0;
  if (client_ != nullptr && HasInput()) client_->LineInput();
}

void Line::TransmitSlow(uint8_t byte) {
  if (!(status_ & kLineDcd)) return;
  if (utf8_ && byte >= 0x80) {
    for (char c : screen::Cp437ToUtf8(byte)) wire_.push_back(static_cast<uint8_t>(c));
  } else {
    if (telnet_ && byte == 0xFF) wire_.push_back(0xFF);  // IAC doubled
    wire_.push_back(byte);
  }
  if (wire_.size() >= flush_at_) Flush();
}

uint8_t Line::TakeInput() {
  uint8_t b = in_[in_read_++];
  size_t left = in_.size() - in_read_;
  if (left == 0) {
    in_.clear();
    in_read_ = 0;
  }
  credit_ns_ = credit_ns_ > char_ns_ ? credit_ns_ - char_ns_ : 0;
  if (left + 1 == hold_limit_) ResumeReading();
  return b;
}

void Line::SetStatus(uint8_t status) {
  status &= kLineCts | kLineDsr | kLineRi | kLineDcd;
  if (status == status_) return;
  status_ = status;
  UpdatePlain();
  if (!(status_ & kLineDcd)) wire_.clear();  // nobody to send to any more
  if (client_ != nullptr) client_->LineStatus();
}

void Line::SetTelnet(bool on) {
  telnet_ = on;
  UpdatePlain();
}

void Line::SetUtf8(bool on) {
  utf8_ = on;
  utf8_need_ = 0;
  UpdatePlain();
}

namespace {

// The CP437 byte (128 to 255) whose glyph is `code`; '?' when there is none.
uint8_t Cp437Of(uint32_t code) {
  static const std::vector<uint32_t> glyphs = [] {
    std::vector<uint32_t> g(128, 0);
    for (int b = 0x80; b <= 0xFF; ++b) {
      std::string_view u = screen::Cp437ToUtf8(static_cast<uint8_t>(b));
      uint32_t c = 0;
      if (u.size() == 2) c = ((u[0] & 0x1Fu) << 6) | (u[1] & 0x3Fu);
      if (u.size() == 3) c = ((u[0] & 0x0Fu) << 12) | ((u[1] & 0x3Fu) << 6) | (u[2] & 0x3Fu);
      g[b - 0x80] = c;
    }
    return g;
  }();
  for (size_t i = 0; i < glyphs.size(); ++i) {
    if (glyphs[i] == code) return static_cast<uint8_t>(0x80 + i);
  }
  return '?';
}

}  // namespace

void Line::Input(uint8_t b) {
  if (!utf8_) {
    in_.push_back(b);
    return;
  }
  if (b >= 0x80 && b <= 0xBF && utf8_need_ > 0) {
    utf8_code_ = (utf8_code_ << 6) | (b & 0x3Fu);
    if (--utf8_need_ == 0) in_.push_back(Cp437Of(utf8_code_));
    return;
  }
  if (utf8_need_ > 0) {  // a sequence broken off
    utf8_need_ = 0;
    in_.push_back('?');
  }
  if (b < 0x80) {
    in_.push_back(b);
  } else if (b >= 0xC2 && b <= 0xDF) {
    utf8_code_ = b & 0x1Fu;
    utf8_need_ = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8_code_ = b & 0x0Fu;
    utf8_need_ = 2;
  } else if (b >= 0xF0 && b <= 0xF4) {
    utf8_code_ = b & 0x07u;
    utf8_need_ = 3;
  } else {
    in_.push_back('?');  // no UTF-8 at all
  }
}

void Line::StartTelnet() {
  if (!telnet_) return;
  std::fill(std::begin(we_do_), std::end(we_do_), false);
  std::fill(std::begin(we_asked_), std::end(we_asked_), false);
  std::fill(std::begin(they_do_), std::end(they_do_), false);
  std::fill(std::begin(they_asked_), std::end(they_asked_), false);
  tstate_ = TelnetState::kData;
  // The door echoes and works character by character.
  for (uint8_t opt : {kOptEcho, kOptSga}) {
    we_asked_[opt] = true;
    wire_.Append({kIac, kWill, opt});
  }
}

void Line::Receive(const uint8_t* data, size_t count) {
  if (in_read_ > kReadChunk && in_read_ * 2 > in_.size()) {
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(in_read_));
    in_read_ = 0;
  }
  if (!telnet_ && !utf8_) {
    in_.insert(in_.end(), data, data + count);
  } else if (!telnet_) {
    for (size_t i = 0; i < count; ++i) Input(data[i]);
  } else {
    for (size_t i = 0; i < count; ++i) TelnetByte(data[i]);
  }
  if (client_ != nullptr && HasInput()) client_->LineInput();
}

void Line::TelnetByte(uint8_t b) {
  switch (tstate_) {
    case TelnetState::kAfterCr:
      tstate_ = TelnetState::kData;
      // NVT: CR NUL and CR LF are a carriage return, unless the client sends binary.
      if (!they_do_[kOptBinary] && (b == 0 || b == '\n')) return;
      [[fallthrough]];
    case TelnetState::kData:
      if (b == kIac) {
        tstate_ = TelnetState::kIac;
      } else {
        Input(b);
        if (b == '\r') tstate_ = TelnetState::kAfterCr;
      }
      return;
    case TelnetState::kIac:
      if (b == kIac) {
        Input(kIac);
        tstate_ = TelnetState::kData;
      } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
        tcommand_ = b;
        tstate_ = TelnetState::kOption;
      } else if (b == kSb) {
        tstate_ = TelnetState::kSub;
      } else {
        tstate_ = TelnetState::kData;  // NOP, GA, AYT, ...: stripped
      }
      return;
    case TelnetState::kOption:
      tstate_ = TelnetState::kData;
      TelnetOption(tcommand_, b);
      return;
    case TelnetState::kSub:
      if (b == kIac) tstate_ = TelnetState::kSubIac;
      return;
    case TelnetState::kSubIac:
      tstate_ = b == kSe ? TelnetState::kData : TelnetState::kSub;
      return;
  }
}

void Line::Negotiate(uint8_t command, uint8_t option) {
  wire_.Append({kIac, command, option});
}

// Answers as RFC 1143 asks: a request that matches the state in force is not answered, so
// two sides never loop.
void Line::TelnetOption(uint8_t command, uint8_t option) {
  bool ours = option == kOptEcho || option == kOptSga || option == kOptBinary;
  bool theirs = option == kOptSga || option == kOptBinary;
  switch (command) {
    case kDo:
      if (we_asked_[option]) {
        we_asked_[option] = false;
        we_do_[option] = true;
      } else if (!we_do_[option]) {
        if (ours) {
          we_do_[option] = true;
          Negotiate(kWill, option);
        } else {
          Negotiate(kWont, option);
        }
      }
      break;
    case kDont:
      we_asked_[option] = false;
      if (we_do_[option]) {
        we_do_[option] = false;
        Negotiate(kWont, option);
      }
      break;
    case kWill:
      if (they_asked_[option]) {
        they_asked_[option] = false;
        they_do_[option] = true;
      } else if (!they_do_[option]) {
        if (theirs) {
          they_do_[option] = true;
          Negotiate(kDo, option);
        } else {
          Negotiate(kDont, option);
        }
      }
      break;
    case kWont:
      they_asked_[option] = false;
      if (they_do_[option]) {
        they_do_[option] = false;
        Negotiate(kDont, option);
      }
      break;
  }
}

// --- MemoryLine ---------------------------------------------------------------------------

MemoryLine::MemoryLine(uint8_t status) {
  holds_back_ = true;
  out_limit_ = SIZE_MAX;
  flush_at_ = SIZE_MAX;
  SetStatus(status);
}

void MemoryLine::Feed(const std::string& bytes) {
  Receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void MemoryLine::Pace(bool holds_back) {
  paced_ = true;
  holds_back_ = holds_back;
}

void MemoryLine::Advance(uint64_t ns) {
  now_ns_ += ns;
  if (wake_time_ != 0 && now_ns_ >= wake_time_) {
    wake_time_ = 0;
    Woken();
  }
}

std::string MemoryLine::TakeSent() {
  std::string s(wire_.begin(), wire_.end());
  wire_.clear();
  if (client_ != nullptr) client_->LineRoom();
  return s;
}

void MemoryLine::SetOutputLimit(size_t limit) {
  out_limit_ = limit;
  if (client_ != nullptr && HasRoom()) client_->LineRoom();
}

std::string MemoryLine::Carry(size_t n) {
  n = std::min(n, wire_.size());
  std::string s(wire_.begin(), wire_.begin() + static_cast<ptrdiff_t>(n));
  wire_.EraseFront(n);
  if (client_ != nullptr) client_->LineRoom();
  return s;
}

// --- Descriptor lines -------------------------------------------------------------------------

namespace {

// A line over host descriptors: reads when poll says so, writes in batches.
class FdLine : public Line {
 public:
  FdLine() {
    paced_ = true;
    holds_back_ = true;
    hold_limit_ = kReadChunk;
  }
  ~FdLine() override {
    Unwatch();
    CloseFds();
    if (timer_source_ >= 0) idle::RemoveSource(timer_source_);
    if (timer_fd_ >= 0) close(timer_fd_);
  }

  void Flush() override {
    if (wire_.empty() || out_fd_ < 0) return;
    size_t done = 0;
    while (done < wire_.size()) {
      // A socket whose caller left must not raise SIGPIPE: the hang-up is handled here.
      ssize_t n = socket_ ? send(out_fd_, wire_.data() + done, wire_.size() - done, MSG_NOSIGNAL)
                          : write(out_fd_, wire_.data() + done, wire_.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      wire_.EraseFront(done);
      Hangup();
      return;
    }
    bool was_full = !HasRoom();
    wire_.EraseFront(done);
    UpdateEvents();
    if (was_full && HasRoom() && client_ != nullptr) client_->LineRoom();
  }

  void WaitForRoom(int ms) override {
    if (out_fd_ < 0 || wire_.empty()) return;
    pollfd p{out_fd_, POLLOUT, 0};
    poll(&p, 1, ms);
    Flush();
  }

  void Drain(int ms) override {
    uint64_t end = clock::Milliseconds() + static_cast<uint64_t>(ms);
    while (!wire_.empty() && Carrier() && out_fd_ >= 0) {
      Flush();
      if (wire_.empty()) break;
      uint64_t now = clock::Milliseconds();
      if (now >= end) break;
      pollfd p{out_fd_, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(std::min<uint64_t>(end - now, 100)));
    }
  }

 protected:
  void Watch() {
    Unwatch();
    if (in_fd_ < 0) return;
    watching_input_ = true;
    in_source_ = idle::AddSource(in_fd_, POLLIN, [this](short revents) { OnReady(revents); });
    if (out_fd_ >= 0 && out_fd_ != in_fd_) {
      out_source_ = idle::AddSource(out_fd_, 0, [this](short revents) {
        if (revents & (POLLOUT | POLLERR | POLLHUP)) Flush();
      });
    }
    UpdateEvents();
  }
  void Unwatch() {
    if (in_source_ >= 0) idle::RemoveSource(in_source_);
    if (out_source_ >= 0) idle::RemoveSource(out_source_);
    in_source_ = out_source_ = -1;
  }
  void ResumeReading() override { UpdateEvents(); }
  bool WakeAt(uint64_t ns) override {
    if (timer_fd_ < 0) {
      timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      if (timer_fd_ < 0) return false;
      timer_source_ = idle::AddSource(timer_fd_, POLLIN, [this](short) {
        uint64_t expirations = 0;
        [[maybe_unused]] ssize_t n = read(timer_fd_, &expirations, sizeof expirations);
        Woken();
      });
    }
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / kNanosPerSecond);
    when.it_value.tv_nsec = static_cast<long>(ns % kNanosPerSecond);
    return timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr) == 0;
  }
  void UpdateEvents() {
    short out_events = wire_.empty() ? 0 : POLLOUT;
    short in_events = watching_input_ && in_.size() - in_read_ < hold_limit_ ? POLLIN : 0;
    if (out_source_ >= 0) {
      idle::SetSourceEvents(out_source_, out_events);
      if (in_source_ >= 0) idle::SetSourceEvents(in_source_, in_events);
    } else if (in_source_ >= 0) {
      idle::SetSourceEvents(in_source_, static_cast<short>(in_events | out_events));
    }
  }
  void OnReady(short revents) {
    if (revents & POLLOUT) Flush();
    if (in_fd_ < 0) return;
    if (revents & (POLLIN | POLLHUP | POLLERR)) ReadSome();
  }
  void ReadSome() {
    uint8_t buffer[kReadChunk];
    ssize_t n = read(in_fd_, buffer, sizeof buffer);
    if (n > 0) {
      Receive(buffer, static_cast<size_t>(n));
      UpdateEvents();
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    Hangup();  // end of stream or a broken connection: the caller is gone
  }
  virtual void Hangup() {
    watching_input_ = false;
    Unwatch();
    SetStatus(static_cast<uint8_t>(Status() & ~kLineDcd));
  }
  virtual void CloseFds() {
    if (own_in_ && in_fd_ >= 0) close(in_fd_);
    if (own_out_ && out_fd_ >= 0 && out_fd_ != in_fd_) close(out_fd_);
    in_fd_ = out_fd_ = -1;
  }
  void Connected() {
    SetStatus(kLineCts | kLineDsr | kLineDcd);
    StartTelnet();
    Watch();
  }

  int in_fd_ = -1;
  int out_fd_ = -1;
  bool own_in_ = true;
  bool own_out_ = true;
  bool socket_ = false;
  bool watching_input_ = false;
  idle::SourceId in_source_ = -1;
  idle::SourceId out_source_ = -1;
  int timer_fd_ = -1;
  idle::SourceId timer_source_ = -1;
};

// A connected socket: inherited, connected at start, or accepted from a listener.
class SocketLine final : public FdLine {
 public:
  static std::unique_ptr<Line> Inherited(int fd, bool telnet, std::string& error) {
    int type = 0;
    socklen_t len = sizeof type;
    if (fcntl(fd, F_GETFD) < 0) {
      error = "descriptor " + std::to_string(fd) + " is not open";
      return nullptr;
    }
    auto line = std::unique_ptr<SocketLine>(new SocketLine);
    line->description_ = "socket descriptor " + std::to_string(fd);
    line->SetTelnet(telnet);
    bool is_socket = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
    line->Adopt(fd, is_socket);
    return line;
  }
  static std::unique_ptr<Line> Connect(const std::string& host, const std::string& port,
                                       bool telnet, std::string& error) {
    int fd = Resolve(host, port, false, error);
    if (fd < 0) return nullptr;
    auto line = std::unique_ptr<SocketLine>(new SocketLine);
    line->description_ = "tcp " + host + ":" + port;
    line->SetTelnet(telnet);
    line->Adopt(fd, true);
    return line;
  }
  static std::unique_ptr<Line> Listen(const std::string& host, const std::string& port,
                                      bool telnet, std::string& error) {
    int fd = Resolve(host, port, true, error);
    if (fd < 0) return nullptr;
    auto line = std::unique_ptr<SocketLine>(new SocketLine);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    std::string shown_port = port;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      if (addr.ss_family == AF_INET) {
        shown_port = std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port));
      } else if (addr.ss_family == AF_INET6) {
        shown_port = std::to_string(ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port));
      }
    }
    line->description_ = "listen " + host + ":" + shown_port;
    line->SetTelnet(telnet);
    line->listen_fd_ = fd;
    line->listen_source_ =
        idle::AddSource(fd, POLLIN, [raw = line.get()](short) { raw->Accept(); });
    return line;
  }
  ~SocketLine() override {
    if (listen_source_ >= 0) idle::RemoveSource(listen_source_);
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  std::string Describe() const override { return description_; }

 private:
  static int Resolve(const std::string& host, const std::string& port, bool listen,
                     std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (listen) hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
      error = "cannot resolve " + host + ":" + port + ": " + gai_strerror(rc);
      return -1;
    }
    int fd = -1;
    int last_errno = 0;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        last_errno = errno;
        continue;
      }
      if (listen) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 4) == 0) break;
      } else if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        break;
      }
      last_errno = errno;
      close(fd);
      fd = -1;
    }
    freeaddrinfo(list);
    if (fd < 0) {
      error = std::string(listen ? "cannot listen on " : "cannot connect to ") + host + ":" +
              port + ": " + std::strerror(last_errno);
      return -1;
    }
    SetNonBlocking(fd);
    return fd;
  }
  void Adopt(int fd, bool is_socket) {
    SetNonBlocking(fd);
    socket_ = is_socket;
    if (is_socket) {
      int one = 1;  // output is batched already; do not hold the last bytes back
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    in_fd_ = out_fd_ = fd;
    Connected();
  }
  void Accept() {
    if (in_fd_ >= 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    idle::SetSourceEvents(listen_source_, 0);  // one caller at a time
    Adopt(fd, true);
  }
  void Hangup() override {
    FdLine::Hangup();
    if (listen_fd_ >= 0) {  // the connection is over; wait for the next caller
      CloseFds();
      wire_.clear();
      idle::SetSourceEvents(listen_source_, POLLIN);
    }
  }

  std::string description_;
  int listen_fd_ = -1;
  idle::SourceId listen_source_ = -1;
};

speed_t SpeedFor(uint32_t baud) {
  struct Entry {
    uint32_t baud;
    speed_t speed;
  };
  static const Entry kSpeeds[] = {{110, B110},       {300, B300},       {600, B600},
                                  {1200, B1200},     {2400, B2400},     {4800, B4800},
                                  {9600, B9600},     {19200, B19200},   {38400, B38400},
                                  {57600, B57600},   {115200, B115200}};
  speed_t best = B9600;
  uint32_t best_diff = UINT32_MAX;
  for (const Entry& e : kSpeeds) {
    uint32_t diff = e.baud > baud ? e.baud - baud : baud - e.baud;
    if (diff < best_diff) {
      best_diff = diff;
      best = e.speed;
    }
  }
  return best;
}

// A terminal device: the UART's format and modem lines become termios and modem ioctls.
class TtyLine final : public FdLine {
 public:
  static std::unique_ptr<Line> Open(const std::string& path, std::string& error) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      error = "cannot open " + path + ": " + std::strerror(errno);
      return nullptr;
    }
    auto line = std::unique_ptr<TtyLine>(new TtyLine);
    // A serial device delivers at its own pace and cannot be held: what the UART has no
    // room for is an overrun, as on the PC.
    line->holds_back_ = false;
    line->hold_limit_ = kInputHold;
    line->path_ = path;
    line->in_fd_ = line->out_fd_ = fd;
    if (tcgetattr(fd, &line->saved_) == 0) {
      line->restore_ = true;
      termios t = line->saved_;
      cfmakeraw(&t);
      t.c_cflag |= CLOCAL | CREAD;  // carrier is read through the modem lines
      tcsetattr(fd, TCSANOW, &t);
    }
    line->ReadModemLines();
    line->watching_input_ = true;
    line->Watch();
    return line;
  }
  ~TtyLine() override {
    if (restore_ && in_fd_ >= 0) tcsetattr(in_fd_, TCSANOW, &saved_);
  }
  std::string Describe() const override { return "tty " + path_; }

  void SetControl(uint8_t dtr_rts) override {
    Line::SetControl(dtr_rts);
    int bits = 0;
    if (ioctl(in_fd_, TIOCMGET, &bits) != 0) return;
    bits &= ~(TIOCM_DTR | TIOCM_RTS);
    if (dtr_rts & kLineDtr) bits |= TIOCM_DTR;
    if (dtr_rts & kLineRts) bits |= TIOCM_RTS;
    ioctl(in_fd_, TIOCMSET, &bits);
  }
  void SetFormat(uint32_t divisor, uint8_t lcr) override {
    Line::SetFormat(divisor, lcr);
    termios t;
    if (tcgetattr(in_fd_, &t) != 0) return;
    uint32_t baud = 115200 / (divisor == 0 ? 1 : divisor);
    cfsetispeed(&t, SpeedFor(baud));
    cfsetospeed(&t, SpeedFor(baud));
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= kSizes[lcr & 3];
    if (lcr & 0x04) t.c_cflag |= CSTOPB;
    if (lcr & 0x08) {
      t.c_cflag |= PARENB;
      uint8_t parity = (lcr >> 3) & 7;       // 1 odd, 3 even, 5 mark, 7 space
      if (parity == 1 || parity == 5) t.c_cflag |= PARODD;
      if (parity >= 5) t.c_cflag |= CMSPAR;
    }
    tcsetattr(in_fd_, TCSADRAIN, &t);
  }
  void SetBreak(bool on) override {
    Line::SetBreak(on);
    ioctl(in_fd_, on ? TIOCSBRK : TIOCCBRK);
  }
  void Poll() override {
    ReadModemLines();
    Flush();
  }

 private:
  void ReadModemLines() {
    int bits = 0;
    if (ioctl(in_fd_, TIOCMGET, &bits) != 0) {
      // A device without modem lines (one end of a pseudo-terminal pair) is a cable with
      // carrier tied on, until its far side is gone for good.
      modem_lines_ = false;
      SetStatus(far_side_gone_ ? kLineCts | kLineDsr : kLineCts | kLineDsr | kLineDcd);
      return;
    }
    uint8_t status = 0;
    if (bits & TIOCM_CTS) status |= kLineCts;
    if (bits & TIOCM_DSR) status |= kLineDsr;
    if (bits & TIOCM_RNG) status |= kLineRi;
    if (bits & TIOCM_CAR) status |= kLineDcd;
    SetStatus(status);
    if (stopped_ && (status & kLineDcd)) {
      stopped_ = false;
      watching_input_ = true;
      Watch();
    }
  }
  // A read error on a terminal is no hang-up by itself; the DCD line tells. Reading stops
  // until carrier comes back. Without modem lines there is nothing else to tell: the read
  // error (the pair's other end closed, socat ended) is the caller gone.
  void Hangup() override {
    if (!modem_lines_) {
      far_side_gone_ = true;
      FdLine::Hangup();
      return;
    }
    watching_input_ = false;
    Unwatch();
    stopped_ = true;
  }

  std::string path_;
  termios saved_{};
  bool restore_ = false;
  bool stopped_ = false;
  bool modem_lines_ = true;
  bool far_side_gone_ = false;
};

// Standard input and output: the caller is whoever holds the program's stdio (inetd, a
// pipe, a test).
class StdioLine final : public FdLine {
 public:
  StdioLine() {
    in_fd_ = STDIN_FILENO;
    out_fd_ = STDOUT_FILENO;
    own_in_ = own_out_ = false;
    // The caller's keys are the line's from now on; the local keyboard must not read them.
    keyboard::ReleaseStandardInput();
    int type = 0;
    socklen_t len = sizeof type;
    socket_ = getsockopt(out_fd_, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
    if (!socket_) {
      // A pipe whose reader left must be carrier loss (EPIPE), not the end of the process.
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
    // A caller on a terminal (a getty on a serial port): raw bytes both ways, no echo by
    // the terminal driver, and the sysop's screen is not drawn over the caller's.
    if (isatty(in_fd_) == 1 && tcgetattr(in_fd_, &saved_) == 0) {
      termios raw = saved_;
      cfmakeraw(&raw);
      raw_ = tcsetattr(in_fd_, TCSANOW, &raw) == 0;
    }
    if (isatty(out_fd_) == 1) setenv("QUILLON_SCREEN", "none", 0);
    // A caller who stops reading must leave the node in its waits, not in a write that
    // blocks (where no signal or hang-up is noticed); the descriptors are given back as
    // they came.
    in_flags_ = fcntl(STDIN_FILENO, F_GETFL);
    out_flags_ = fcntl(STDOUT_FILENO, F_GETFL);
    SetNonBlocking(STDIN_FILENO);
    SetNonBlocking(STDOUT_FILENO);
    Connected();
  }
  ~StdioLine() override {
    if (raw_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    if (out_flags_ >= 0) fcntl(STDOUT_FILENO, F_SETFL, out_flags_);
    if (in_flags_ >= 0) fcntl(STDIN_FILENO, F_SETFL, in_flags_);
  }
  std::string Describe() const override { return "stdio"; }

 private:
  termios saved_{};
  bool raw_ = false;
  int in_flags_ = -1;
  int out_flags_ = -1;
};

}  // namespace

std::unique_ptr<Line> OpenHostLine(const std::string& wiring, bool telnet, std::string& error) {
  auto split_host_port = [&](const std::string& rest, std::string& host, std::string& port) {
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    return !port.empty();
  };
  std::string host, port;
  if (wiring.rfind("fd:", 0) == 0) {
    char* end = nullptr;
    long fd = std::strtol(wiring.c_str() + 3, &end, 10);
    if (end == wiring.c_str() + 3 || *end != '\0' || fd < 0 || fd > 65535) {
      error = "bad descriptor in '" + wiring + "'";
      return nullptr;
    }
    return SocketLine::Inherited(static_cast<int>(fd), telnet, error);
  }
  if (wiring.rfind("tcp:", 0) == 0) {
    if (!split_host_port(wiring.substr(4), host, port)) {
      error = "expected tcp:HOST:PORT, got '" + wiring + "'";
      return nullptr;
    }
    return SocketLine::Connect(host, port, telnet, error);
  }
  if (wiring.rfind("listen:", 0) == 0) {
    if (!split_host_port(wiring.substr(7), host, port)) {
      error = "expected listen:HOST:PORT, got '" + wiring + "'";
      return nullptr;
    }
    return SocketLine::Listen(host, port, telnet, error);
  }
  if (telnet) {
    error = "telnet mode is for socket lines only";
    return nullptr;
  }
  if (wiring.rfind("tty:", 0) == 0) return TtyLine::Open(wiring.substr(4), error);
  if (wiring == "pty" || wiring.rfind("pty:", 0) == 0) {
    // A pseudo-terminal of its own would be new for every program of a cycle, so no
    // terminal program could stay attached; a pair made once serves the whole cycle.
    error = "no pty line: make a pseudo-terminal pair once (socat pty,raw,echo=0,link=NODE "
            "pty,raw,echo=0,link=CALLER), wire the node to tty:NODE and attach the terminal "
            "program to CALLER";
    return nullptr;
  }
  if (wiring == "stdio") return std::make_unique<StdioLine>();
  error = "unknown line '" + wiring + "'";
  return nullptr;
}

}  // namespace quillon::platform::pc
