// The emulated expanded-memory driver: logical pages of 16384 bytes allocated under handles
// and mapped into the four physical pages of a page frame. Present when QUILLON_EMS gives it
// memory. Every call answers the driver's status byte (0 = success).
#pragma once

#include <cstdint>
#include <string_view>

namespace quillon::platform::ems {

constexpr uint32_t kPageSize = 16384;
constexpr uint8_t kPhysicalPages = 4;
// The device a program opens to learn that the driver is loaded.
constexpr std::string_view kDeviceName = "EMMXXXX0";
// Segment of the page frame the driver answers.
constexpr uint16_t kFrameSegment = 0xE000;
// Most memory the driver manages (2048 pages, 32 MB); a larger setting is cut to it.
constexpr uint32_t kMaxPages = 2048;

enum Status : uint8_t {
  kOk = 0x00,
  kInternalError = 0x80,
  kInvalidHandle = 0x83,
  kNoMoreHandles = 0x85,
  kContextError = 0x86,         // a handle with a saved context cannot be freed
  kMorePagesThanExist = 0x87,
  kNotEnoughFreePages = 0x88,
  kZeroPages = 0x89,
  kLogicalPageOutOfRange = 0x8A,
  kPhysicalPageOutOfRange = 0x8B,
  kContextAlreadySaved = 0x8D,
  kNoSavedContext = 0x8E,
};

// True when `device` is the driver's device name (in any case) and the driver is present.
bool DeviceOpens(std::string_view device);

// The page frame's segment; kInternalError and 0 when the driver has none to give.
Status PageFrame(uint16_t& segment);
// Host address of the page frame named by `segment` (its four physical pages follow each
// other, kPageSize bytes apart); nullptr for any other segment.
uint8_t* FrameAddress(uint16_t segment);

Status PageCounts(uint16_t& unallocated, uint16_t& total);
Status Allocate(uint16_t pages, uint16_t& handle);
// Gives the handle's pages back; a physical page that showed one of them shows nothing after.
Status Free(uint16_t handle);
// Makes logical page `logical` of `handle` appear at physical page `physical`.
Status Map(uint16_t handle, uint16_t logical, uint8_t physical);
// Saves the frame's mapping under `handle` and brings it back (once per save).
Status SaveContext(uint16_t handle);
Status RestoreContext(uint16_t handle);

// --- Tests -------------------------------------------------------------------------------

// Replaces the driver with one of `bytes` of memory (0: no driver); every handle is gone
// and the faults are cleared. Without it the driver takes QUILLON_EMS at first use.
void Configure(uint64_t bytes);
// The driver as QUILLON_EMS describes it, read again; every handle is gone.
void ConfigureFromSetting();
// After `after` more successful mappings every mapping fails with kInternalError; -1: none.
void FailMappingAfter(int64_t after);
// The driver has no page frame to give.
void WithholdPageFrame(bool withhold);

// QUILLON_EMS's value in bytes: a number of bytes, or kilobytes / megabytes with a K or M
// suffix ("4096K", "4M"); 0 when it is empty or not such a number.
uint64_t ParseSize(std::string_view text);

}  // namespace quillon::platform::ems
