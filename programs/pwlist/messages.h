// PWLIST's own texts, byte for byte as the sysop sees them.
#pragma once

namespace quillon::pwlist::msg {

inline constexpr char kTitle[] = "PwList - The BiModem To Wildcat 3.xx Password List Generator";
inline constexpr char kValidating[] = "Validating Directories!";
inline constexpr char kGenerating[] = "Generating PASSWORD.TXT File";
inline constexpr char kNoRecords[] = "     No records available      ";
inline constexpr char kCompleted[] = "PASSWORD.TXT File Completed";

// Through PWLIST's fatal routine.
inline constexpr char kNoWindowMemory[] = "ERROR: Insufficient Memory to open Display Window";
inline constexpr char kNoVarRecMemory[] = "Not Enough Memory For Var Rec Buffer";

// The list, in the current directory.
inline constexpr char kPasswordFile[] = "PASSWORD.TXT";

}  // namespace quillon::pwlist::msg
