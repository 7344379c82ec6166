// The program launcher with swap: saves the program's heap arena to expanded memory or to a
// swap file, makes it unavailable while a child program runs, and brings it back exactly.
//
// Calling order: InitSwap, ExecSwapped (once or more), DoneSwap. InstallExitHandler at
// program start makes sure no swap file or EMS allocation outlives the program.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillon::platform::swap {

// The "use EMS if present" flag (initially false).
void SetUseEms(bool use);
// Puts the launcher's handler in front of the exit chain: at program end it reinstates the
// previous handler and calls DoneSwap. Installing it twice keeps one.
void InstallExitHandler();
// The top of the heap plus `bytes`, cut at the arena's end: the caller's last address to save.
const uint8_t* HeapTopPlus(uint32_t bytes);

// Makes a swap medium ready for the arena from its start up to (not including)
// `last_address_to_save`: EMS when use-EMS is set and the driver gives pages and a page
// frame, else the swap file (created hidden and system, readable and writable by its owner
// only) when its drive has more free bytes than the region. False when neither, when a
// medium is in use already, when the region is empty, or when the name is longer than 79
// characters.
bool InitSwap(const uint8_t* last_address_to_save, std::string_view swap_file_name);

// Runs `program_path` with the arena swapped out: 0 when it ran (whatever its exit code),
// 1 when the image could not be saved (nothing was run), else the DOS error of the failed
// start (2: no program; 3: a path longer than 63 characters, refused rather than cut).
// The child gets argv {program_path, command_line}: the command line, cut to 126
// characters as DOS does, is one argument (none when it is empty) that no shell sees; it
// inherits the environment and the current directory.
//
// If the memory cannot be taken back the program ends at once with exit code 255; if the
// image cannot be restored, with 253 (EMS mapping) or 254 (swap-file seek or read). No
// clean-up runs then: the image is incomplete.
uint16_t ExecSwapped(std::string_view program_path, std::string_view command_line);

// Releases the medium: frees the EMS pages, or closes, unprotects and deletes the swap file.
void DoneSwap();

// "DISK" or "EMS", by the EMS-in-use flag.
std::string_view MediumName();
bool SwapInUse();

// --- Tests -------------------------------------------------------------------------------

// The swap drive's free space answers `bytes`; -1 answers the drive's real free space.
void OverrideFreeSpace(int64_t bytes);
// DOS refuses to shrink the program's memory (the child is not run, result 1) or to grow it
// back after the child (exit code 255).
void RefuseShrink(bool refuse);
void RefuseGrowBack(bool refuse);
// Called after the child ended, while the image is still out (the arena then holds only
// the fill pattern).
void SetSwappedOutHook(void (*hook)());
// The byte the arena is filled with while the image is out.
constexpr uint8_t kSwappedOutFill = 0xCC;
// Back to idle with every flag, override and hook cleared (a medium in use is released).
void ResetSwapForTests();

}  // namespace quillon::platform::swap
