// The sysop's upload scan: SCANFILE.BAT run through the command interpreter with SETTLEDL
// swapped out, judged by the SCANFILE.BAD it leaves in the node directory.
#pragma once

#include <string>

#include "programs/settledl/description_entry.h"

namespace quillon::settledl {

// Start-up: remembers the directory the program was started from (one of the places
// SCANFILE.BAT is looked for; the current directory changes after the first scan).
void NoteStartDirectory();

struct ScanResult {
  bool failed = false;  // node path + "SCANFILE.BAD" existed after the scan
  DescFile desc;        // FindDescFile after the scan
};
// Runs the scan for the uploaded file at `file_path` (as the log gives it): console closed
// and reopened around it, the node directory made current, the launcher's messages. A
// symbolic link at SCANFILE.BAD is erased before the scan, so the batch file writes a new
// file there rather than through the link.
ScanResult RunUploadScan(const std::string& file_path);

// The log's path made absolute as the batch file gets it.
std::string AbsoluteScanPath(const std::string& file_path);

}  // namespace quillon::settledl
