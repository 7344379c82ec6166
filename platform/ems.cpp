// Expanded memory as a memory file: the driver's pages live in one memfd and a physical page
// of the frame is that file mapped at the page's offset, so a mapping really is a mapping
// (two physical pages showing one logical page show the same bytes).
#include "platform/ems.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <vector>

#include "platform/settings.h"

namespace quillon::platform::ems {
namespace {

// Slot 0 of the table is never given out, so callers receive handles 1 to 254.
constexpr uint16_t kHandles = 255;  // handle 0 belongs to the operating system

// What one physical page of the frame shows. The handle and logical page mean something only while
// `mapped` is true.
struct Mapping {
  bool mapped = false;
  uint16_t handle = 0;
  uint16_t logical = 0;
};
using Context = std::array<Mapping, kPhysicalPages>;

// The memory-file pages of one handle need not be adjacent or in order. `context` is a snapshot of
// the whole frame, including pages of other handles, and counts only while `saved` is true.
struct HandleEntry {
  bool open = false;
  std::vector<uint32_t> pages;  // logical page -> page of the memory file
  bool saved = false;
  Context context;
};

// `ready` says that configuration has been tried, and a non-null `frame` that it succeeded. An
// entry of `page_used` is true exactly while an open handle's `pages` lists that page.
struct Driver {
  bool ready = false;  // configured (from the setting or by a test)
  uint32_t total_pages = 0;
  int fd = -1;
  uint8_t* frame = nullptr;
  std::vector<bool> page_used;
  std::array<HandleEntry, kHandles> handles;
  Context mapping;
  // Negative means no fault, a positive value counts down with each mapping, and at 0 mappings
  // fail until the value is set again.
  int64_t maps_before_fault = -1;
  bool withhold_frame = false;

  bool Present() const { return frame != nullptr; }

  // Unmapping the frame range also removes the file pages laid over it. The reset clears `ready`
  // and the test switches too, so a caller that wants the driver to stay absent must set `ready`
  // again.
  void Release() {
    if (frame != nullptr) ::munmap(frame, size_t{kPageSize} * kPhysicalPages);
    if (fd >= 0) ::close(fd);
    *this = Driver{};
  }

  // A size that is no whole number of pages is rounded down. With zero pages, or when the host
  // refuses a step, `frame` stays null and the driver counts as absent, while `ready` keeps D()
  // from trying again on every call.
  void Init(uint64_t bytes) {
    Release();
    ready = true;
    uint64_t pages = bytes / kPageSize;
    if (pages > kMaxPages) pages = kMaxPages;
    if (pages == 0) return;
    fd = ::memfd_create("quillon-ems", MFD_CLOEXEC);
    if (fd < 0) return;
    if (::ftruncate(fd, static_cast<off_t>(pages * kPageSize)) != 0) {
      Release();
      ready = true;
      return;
    }
    // Reserves one contiguous address range for the whole frame, which Show later replaces page by
    // page in place. Until then the pages are ordinary zeroed memory.
    void* p = ::mmap(nullptr, size_t{kPageSize} * kPhysicalPages, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      Release();
      ready = true;
      return;
    }
    frame = static_cast<uint8_t*>(p);
    total_pages = static_cast<uint32_t>(pages);
    page_used.assign(total_pages, false);
  }

  HandleEntry* Entry(uint16_t handle) {
    if (!Present() || handle == 0 || handle >= kHandles || !handles[handle].open) return nullptr;
    return &handles[handle];
  }

  // Puts the page of the memory file (or, for -1, fresh empty memory) at physical page p.
  bool Show(uint8_t p, int64_t file_page) {
    // MAP_FIXED swaps the memory behind an unchanged address, so pointers into the frame stay
    // valid but see other bytes. File pages are MAP_SHARED so that writes land in the memory file
    // and survive being mapped out.
    void* at = frame + size_t{p} * kPageSize;
    void* r = file_page < 0
                  ? ::mmap(at, kPageSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
                  : ::mmap(at, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                           static_cast<off_t>(file_page) * kPageSize);
    return r != MAP_FAILED;
  }

  // Switches the frame page by page and stops at the first failure. Pages already switched stay
  // so, and `mapping` is updated only after Show succeeds, so it keeps matching the frame.
  Status Apply(const Context& wanted) {
    for (uint8_t p = 0; p < kPhysicalPages; ++p) {
      const Mapping& m = wanted[p];
      int64_t file_page = -1;
      if (m.mapped) {
        HandleEntry* e = Entry(m.handle);
        // A saved context may name a handle that has since been freed, or reopened with fewer
        // pages.
        if (e == nullptr || m.logical >= e->pages.size()) return kInternalError;
        file_page = e->pages[m.logical];
      }
      if (!Show(p, file_page)) return kInternalError;
      mapping[p] = m;
    }
    return kOk;
  }
};

uint64_t SettingBytes() { return ParseSize(Setting("EMS").value_or("")); }

Driver& D() {
  static Driver& d = *new Driver;  // lives to the very end of the process
  if (!d.ready) d.Init(SettingBytes());
  return d;
}

}  // namespace

// Reads a decimal number with an optional K, KB, M or MB in either case: "512k" gives 524288 and
// "100" is plain bytes. No digits, or anything else after them, gives 0, which means no expanded
// memory.
uint64_t ParseSize(std::string_view text) {
  uint64_t n = 0;
  size_t i = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Checked before multiplying, so `n` ends at no more than ten times 2^40 plus 9. That is below
    // 2^44, and even the later shift by 20 for megabytes still fits in 64 bits.
    if (n > (uint64_t{1} << 40)) return 0;  // far beyond anything the driver can hold
    n = n * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (i == 0) return 0;
  std::string_view unit = text.substr(i);
  auto is = [&](std::string_view a, std::string_view b) {
    if (unit.size() != a.size() && unit.size() != b.size()) return false;
    std::string_view want = unit.size() == a.size() ? a : b;
    for (size_t k = 0; k < unit.size(); ++k) {
      if (std::toupper(static_cast<unsigned char>(unit[k])) != want[k]) return false;
    }
    return true;
  };
  if (unit.empty()) return n;
  if (is("K", "KB")) return n << 10;
  if (is("M", "MB")) return n << 20;
  return 0;
}

bool DeviceOpens(std::string_view device) {
  if (device.size() != kDeviceName.size()) return false;
  for (size_t i = 0; i < device.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(device[i])) != kDeviceName[i]) return false;
  }
  return D().Present();
}

Status PageFrame(uint16_t& segment) {
  segment = 0;
  Driver& d = D();
  if (!d.Present() || d.withhold_frame) return kInternalError;
  segment = kFrameSegment;
  return kOk;
}

uint8_t* FrameAddress(uint16_t segment) {
  Driver& d = D();
  if (!d.Present() || d.withhold_frame || segment != kFrameSegment) return nullptr;
  return d.frame;
}

Status PageCounts(uint16_t& unallocated, uint16_t& total) {
  unallocated = total = 0;
  Driver& d = D();
  if (!d.Present()) return kInternalError;
  total = static_cast<uint16_t>(d.total_pages);
  for (bool used : d.page_used) unallocated = static_cast<uint16_t>(unallocated + (used ? 0 : 1));
  return kOk;
}

Status Allocate(uint16_t pages, uint16_t& handle) {
  handle = 0;
  Driver& d = D();
  if (!d.Present()) return kInternalError;
  if (pages == 0) return kZeroPages;
  if (pages > d.total_pages) return kMorePagesThanExist;
  uint16_t unallocated = 0, total = 0;
  PageCounts(unallocated, total);
  if (pages > unallocated) return kNotEnoughFreePages;
  // Takes the lowest closed slot, so the number of a freed handle is soon given out again.
  uint16_t h = 1;
  while (h < kHandles && d.handles[h].open) ++h;
  if (h == kHandles) return kNoMoreHandles;
  HandleEntry& e = d.handles[h];
  e = HandleEntry{};
  e.open = true;
  // Picks free pages from the lowest up, wherever they lie: with 0 and 2 in use, a request for two
  // gets 1 and 3. The check against `unallocated` ensures that enough are found.
  for (uint32_t p = 0; p < d.total_pages && e.pages.size() < pages; ++p) {
    if (d.page_used[p]) continue;
    d.page_used[p] = true;
    e.pages.push_back(p);
  }
  handle = h;
  return kOk;
}

Status Free(uint16_t handle) {
  Driver& d = D();
  HandleEntry* e = d.Entry(handle);
  if (e == nullptr) return kInvalidHandle;
  if (e->saved) return kContextError;
  // The pages must leave the frame before they are released, or the frame would go on showing
  // memory that the next owner writes to.
  for (uint8_t p = 0; p < kPhysicalPages; ++p) {
    if (d.mapping[p].mapped && d.mapping[p].handle == handle) {
      d.Show(p, -1);
      d.mapping[p] = Mapping{};
    }
  }
  for (uint32_t page : e->pages) {
    d.page_used[page] = false;
    // Hands the memory back to the host; the next owner starts from zeroes.
    ::fallocate(d.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                static_cast<off_t>(page) * kPageSize, kPageSize);
  }
  *e = HandleEntry{};
  return kOk;
}

Status Map(uint16_t handle, uint16_t logical, uint8_t physical) {
  Driver& d = D();
  HandleEntry* e = d.Entry(handle);
  if (e == nullptr) return kInvalidHandle;
  if (physical >= kPhysicalPages) return kPhysicalPageOutOfRange;
  if (logical >= e->pages.size()) return kLogicalPageOutOfRange;
  // Tested after the arguments, so calls with a bad handle or page do not use up the countdown.
  if (d.maps_before_fault == 0) return kInternalError;
  if (d.maps_before_fault > 0) --d.maps_before_fault;
  if (!d.Show(physical, e->pages[logical])) return kInternalError;
  d.mapping[physical] = Mapping{true, handle, logical};
  return kOk;
}

Status SaveContext(uint16_t handle) {
  Driver& d = D();
  HandleEntry* e = d.Entry(handle);
  if (e == nullptr) return kInvalidHandle;
  if (e->saved) return kContextAlreadySaved;
  e->saved = true;
  e->context = d.mapping;
  return kOk;
}

Status RestoreContext(uint16_t handle) {
  Driver& d = D();
  HandleEntry* e = d.Entry(handle);
  if (e == nullptr) return kInvalidHandle;
  if (!e->saved) return kNoSavedContext;
  Context wanted = e->context;
  // Cleared before the frame is switched, so the context is spent even if Apply fails, and the
  // handle can then be freed.
  e->saved = false;
  return d.Apply(wanted);
}

// On first use D() sets the driver up from the setting, and Init then releases that and starts
// over. All handles, pages and test switches are lost, so faults must be set after this call.
void Configure(uint64_t bytes) { D().Init(bytes); }

void ConfigureFromSetting() { D().Init(SettingBytes()); }

void FailMappingAfter(int64_t after) { D().maps_before_fault = after; }

// Hides only the frame's address: PageFrame and FrameAddress fail, while allocating and mapping go
// on working.
void WithholdPageFrame(bool withhold) { D().withhold_frame = withhold; }

}  // namespace quillon::platform::ems
