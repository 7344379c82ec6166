// STAGEDL's own steps: the upload-area dialogue, the node's UlArea file and the extra
// directories of the files queued in FILES.LST (its run is in stagedl_run.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillon::stagedl {

// An answer's area number: the number syntax of the node's variables after trailing blanks
// are removed, accepted from 1 to `highest`; a number that does not fit 16 bits (a sign, or
// above 65535) is refused rather than taken by its low bits.
std::optional<uint16_t> AreaAnswer(std::string_view answer, uint16_t highest);

// The dialogue: the accepted area number, or 0 when the carrier is lost before an area is
// accepted or when the caller's level may upload to no area at all (asked nothing then).
uint16_t AskUploadArea();

// node path + "EP\ULAREA." + NodeSuffix, created anew (whatever stood at the name, a link
// too, is removed first): one 2-byte record.
void WriteUlAreaFile(uint16_t area);

// For every line of node path + "EP\FILES.LST" naming a file in ALLFILES, that file's
// ExtraPath appended to the path list as a line (never through a link put at its name).
void AddListedFiles();

}  // namespace quillon::stagedl
