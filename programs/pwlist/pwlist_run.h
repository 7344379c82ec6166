// PWLIST, run by the sysop in the directory that holds MAKEWILD.DAT: writes PASSWORD.TXT
// there from ALLFILES. It takes no parameters and always ends with code 0.
#pragma once

namespace quillon::pwlist {

// The whole run, from the command line to exit code 0.
[[noreturn]] void RunPwList(int argc, char** argv);

// The run between the run-time start and the exit: the screen with both windows, the
// configuration files, the store, the list, the completion text, the cursor shown at
// column 1 row 18 and shared mode left. A failure ends the program with exit code 0 (the
// fatal routine's report on row 20); otherwise it returns, so tests see what it leaves.
void RunWithoutExit();

}  // namespace quillon::pwlist
