// What the two staging programs (STAGEDL, STAGEUL) share: the path list of directories
// BiModem may send from, the banner without a parameter, and the start-up and shut-down
// around each program's own work.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bimodem_config.h"

namespace quillon::node {

// node path + "EP\BIMODEM." + NodeSuffix.
std::string PathListPath();

// Creates the path list anew (whatever stood at the name, a link too, is removed first): for every area from 1 to the highest area that the
// caller's level (Files().sec_level) may download from, its directory, the node's TEMP
// directory, and its second to fourth directories when longer than one character; each
// line ended by CR LF. File failures end the program with the I/O error report.
void WritePathList();

// The banner and usage without a parameter, written straight into the cleared screen.
void ShowStagingBanner(Program program);

// Steps common to both programs up to the open console: environment, configuration files,
// the store with its record buffer (refused: FatalError with the program's wording), the
// caller's user record and the console.
void StartStaging(Program program);

// BiModem.Cfg from the first parameter: opened and rewritten with `upload_directory` (cut to
// 80 characters), the caller's minutes and byte allowance and the node's port.
void StageBiModemConfig(Program program, std::string_view upload_directory);

// Closes BiModem.Cfg, the databases and the configuration files, releases the store's
// buffers, leaves its shared mode, closes the console and ends with exit code 0.
[[noreturn]] void EndStaging();

}  // namespace quillon::node
