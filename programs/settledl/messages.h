// SETTLEDL's fixed texts: what the caller is asked and what the sysop is told, byte for byte
// (code page 437). Every message of the program is found here.
#pragma once

#include <array>

#include "common/settlement_screens.h"

namespace quillon::settledl::msg {

// Colours of the dialogues: prompts bright yellow on black, what the caller types cyan.
inline constexpr char kPromptColour[] = "\x1b[1;33;40m";
inline constexpr char kInputColour[] = "\x1b[36;40m";

// Description and keywords.
inline constexpr char kDescriptionFrame[] =
    "             \xDA\xC4\xC4\xC4\xC4 Please Enter File Description Here * 60 Chars Max "
    "\xC4\xC4\xC4\xC4\xC4\xBF";
inline constexpr char kNoDescriptionBy[] = "Description Not Available By ";
inline constexpr char kKeywordsWanted[] = "Do You Wish To Add Keywords (Y/N)? ";
inline constexpr char kKeywordsHeader[] =
    "Please Enter Your KeyWords Below * 10 Char Per Word Max";
inline constexpr char kKeywordNumber[] = "KeyWord # ";

// Description file.
inline constexpr char kDescFileNotFound[] = "File Not Found";

// Upload scan and launcher.
inline constexpr char kNoSwapSpace[] = "Unable to allocate swap space";
inline constexpr char kSwappingTo[] = "Swapping to ";
inline constexpr char kSwappingFrom[] = "Swapping from ";
inline constexpr char kStandBy[] = " Please stand by...";

// Banner and usage (no parameter).
inline constexpr std::array<node::ScreenText, 7> kBanner = {{
    {4, 1, 13, "                                S E T T L E D L  "},
    {5, 1, 15, "  BiModem To WC! 3.xx File Conversion Utility   "},
    {6, 1, 10, "       Quillon Version 3.2 - For the Wildcat! 3.xx (ONLY) BBS System."},
    {13, 1, 12, "Error"},
    {13, 8, 14, "You must pass this program 1 parameter."},
    {14, 1, 14, "1): "},
    {14, 5, 15, "Full path to the BIMODEM.LOG file."},
}};

// Start-up.
inline constexpr char kNoUlArea[] = "ERROR ULAREA.";  // + NodeSuffix + kNoUlAreaEnd, row 8 col 7
inline constexpr char kNoUlAreaEnd[] = "does not exist in this directory";
inline constexpr char kNoVarRecBuffer[] = "Not Enough Memory For Var Rec Buffer";

// Refusals of one upload (rows 12 and 13).
inline constexpr char kErrorLabel[] = "Error ";           // row 12, column 1, light red
inline constexpr char kFileLabel[] = "File: ";            // + path + kNotThere, column 8
inline constexpr char kNotThere[] = " does not exist";
inline constexpr char kAreaNotValid[] = "UlArea file area assignment not valid";  // column 8
inline constexpr char kNotAdded[] = " Will not be added to database";  // after the path, row 13
// A logged path that names no file to take (after "File: " + the path, control characters
// shown as \xHH; row 13 then kNotAdded).
inline constexpr char kNotAFileName[] = " is not a valid file name";
inline constexpr char kClimbsOut[] = " climbs out of its directory";
inline constexpr char kDuplicateLabel[] = "* ERROR * ";                // column 1, light red
inline constexpr char kDuplicateFile[] = "File: ";                     // column 11, light cyan
inline constexpr char kDuplicateEnd[] = " already exists, add can not be completed!!";  // col 29

// Closing screen, row 20: nothing counted, or the credit.
inline constexpr char kRemember[] = "Remember ";
inline constexpr char kRememberEnd[] = " You Can U/L And D/L With BiModem";
inline constexpr char kGranted[] = " Was Granted ";
inline constexpr char kMinutesFor[] = " Minutes For ";
inline constexpr char kUploads[] = " UpLoad(s) ";

}  // namespace quillon::settledl::msg
