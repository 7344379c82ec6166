// The path list of the two staging programs (STAGEDL, STAGEUL): the directories BiModem may
// send from.
#pragma once

#include <string>

namespace quillon::node {

// node path + "EP\BIMODEM." + NodeSuffix.
std::string PathListPath();

// Creates the path list anew (whatever stood at the name, a link too, is removed first): for every area from 1 to the highest area that the
// caller's level (Files().sec_level) may download from, its directory, the node's TEMP
// directory, and its second to fourth directories when longer than one character; each
// line ended by CR LF. File failures end the program with the I/O error report.
void WritePathList();

}  // namespace quillon::node
