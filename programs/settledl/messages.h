// SETTLEDL's fixed texts: what the caller is asked and what the sysop is told, byte for byte
// (code page 437). Every message of the program is found here.
#pragma once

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

}  // namespace quillon::settledl::msg
