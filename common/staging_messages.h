// The fixed texts of the two staging programs, STAGEDL and STAGEUL: banners, the upload-area
// dialogue, BiModem.Cfg's failures and the start-up wait. Byte for byte what sysop and caller
// see; kept together so every message is found here.
#pragma once

namespace quillon::node::msg {

// Banner without a parameter (rows 3 to 9).
inline constexpr char kStageDlTitle[] = "     S T A G E D L ";
inline constexpr char kStageDlVersion[] = "   Quillon Version 3.2     ";
inline constexpr char kStageDlSyntax[] = " Syntax: STAGEDL [drive:][\\path\\]BiModem.Cfg";
inline constexpr char kStageUlTitle[] = "      S T A G E U L ";
inline constexpr char kStageUlVersion[] = "    Quillon Version 3.2  ";
inline constexpr char kStageUlSyntax[] = " Syntax: STAGEUL [drive:][\\path\\]BiModem.Cfg";
inline constexpr char kPurpose[] = " Wc3.xx To Bimodem.Cfg Conversion Utility - ";
inline constexpr char kParameterCount[] = " ERROR - Invalid Number Of Parameters";
inline constexpr char kTellWhere[] =
    " You must tell it where to update BiModem's Configuration File";

// The variable-length record buffer refused (STAGEUL's text ends with a blank).
inline constexpr char kStageDlNoVarRecBuffer[] = "Not Enough Memory For Var Rec Buffer";
inline constexpr char kStageUlNoVarRecBuffer[] = "Not Enough Memory For Var Rec Buffer ";

// BiModem.Cfg.
inline constexpr char kConfigNotFound[] = "BiModem.Cfg could not be located";
inline constexpr char kBiModemConfigReadFailed[] = "Bad Open BiConfig:  ";
inline constexpr char kStartWaitDl[] = " Quillon reports you have ";
inline constexpr char kStartWaitUl[] = "Quillon reports you have ";
inline constexpr char kStartWaitEnd[] = " seconds to start BiModem on your computer!  ";

// STAGEDL's upload-area dialogue.
inline constexpr char kWhite[] = "\x1b[1;37;40m";
inline constexpr char kYellow[] = "\x1b[1;33;40m";
inline constexpr char kCyan[] = "\x1b[36;40m";
inline constexpr char kUploadWhileDownloading[] =
    " Since You Can Upload While Downloading With BiModem ";
inline constexpr char kWhichArea[] = " Save Upload's To Which Area (\"?\" For Choices)? ";
inline constexpr char kChoices[] = "?";
inline constexpr char kAreaSeparator[] = ")-";

}  // namespace quillon::node::msg
