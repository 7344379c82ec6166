// SETTLEUL's own texts, byte for byte: the banner and usage, and the closing lines.
#pragma once

#include <array>

#include "common/settlement_screens.h"

namespace quillon::settleul::msg {

inline constexpr std::array<node::ScreenText, 7> kBanner = {{
    {4, 1, 13, "                                S E T T L E U L  "},
    {5, 1, 15, "  BiModem To WC! 3.xx File Conversion Utility   "},
    {6, 1, 10, "      Quillon Version 3.2 - For the Wildcat! 3.xx (ONLY) BBS System."},
    {13, 1, 12, "Error"},
    {13, 7, 14, "You must pass this program 1 parameter."},
    {14, 1, 14, "1): "},
    {14, 6, 15, "Full path to the BIMODEM.LOG file."},
}};

inline constexpr char kNoVarRecBuffer[] = "Not Enough Memory For Var Rec Buffer";

// A sent record whose path no DOS file can have (row 12: kErrorLabel at column 1, light
// red; kFileLabel + the path with its control characters as \xHH + kNotAFileName at column
// 8, white).
inline constexpr char kErrorLabel[] = "Error ";
inline constexpr char kFileLabel[] = "File: ";
inline constexpr char kNotAFileName[] = " is not a valid file name";

// Closing screen, row 20: no download accounted, or the caller's downloads.
inline constexpr char kRemember[] = "Remember ";
inline constexpr char kRememberEnd[] = " You Can D/L And U/L With BiModem ";
inline constexpr char kAdjusted[] = " Database Has Been Adjusted For ";
inline constexpr char kAdjustedEnd[] = " Downloaded File(s) ";

}  // namespace quillon::settleul::msg
