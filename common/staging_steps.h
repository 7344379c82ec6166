// The steps the two staging programs (STAGEDL, STAGEUL) share around their own work: the
// banner without a parameter, the start-up up to the caller's security level, BiModem.Cfg,
// and the shut-down, which closes what the start-up opened.
#pragma once

#include <string_view>

#include "common/program.h"

namespace quillon::node {

// The banner and usage without a parameter, written straight into the cleared screen.
void ShowStagingBanner(Program program);

// Steps 3 to 8 of both runs: the node and Wildcat!'s configuration (StartNode),
// FILEAREA.DAT, the store with its record buffer (refused: FatalError with the program's
// wording), the caller's user record, the console; then ALLFILES (STAGEDL only) and
// SECLEVEL.DAT for the caller's security level.
void StartStaging(Program program);

// BiModem.Cfg from the first parameter: opened and rewritten with `upload_directory` (cut to
// 80 characters), the caller's minutes and byte allowance and the node's port.
void StageBiModemConfig(Program program, std::string_view upload_directory);

// The last step of both runs: BiModem.Cfg, the databases, FILEAREA.DAT, SECLEVEL.DAT,
// NODEINFO.DAT and MAKEWILD.DAT closed, the store's buffers released, its shared mode left,
// the console closed, exit code 0.
[[noreturn]] void EndStaging();

}  // namespace quillon::node
