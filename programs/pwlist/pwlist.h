// PWLIST's password list: walks ALLFILES by key 4 and writes PASSWORD.TXT in the current
// directory, one "NAME,PASSWORD" line per file that carries a password, in two framed
// windows on the local screen (its run is in pwlist_run.cpp).
#pragma once

#include <cstdint>

#include "platform/window.h"

namespace quillon::pwlist {

// The colours, chosen once from the video mode: the first of each pair in 80-column colour
// text mode 3, the second on any other display.
struct ScreenAttributes {
  platform::window::Attributes title_window;   // 31 / 7
  uint8_t title;                               // 27 / 15: the title, the blanks at the end
  uint8_t notice;                              // 30 / 15: validating, no records, completed
  platform::window::Attributes status_window;  // 49 / 112
  uint8_t status;                              // 49 / 112: "Generating PASSWORD.TXT File"
};
ScreenAttributes ChooseAttributes(uint8_t video_mode);

// The windows' places (frame included).
struct Place {
  int left, top, right, bottom;
};
inline constexpr Place kTitleWindow{9, 8, 71, 16};
inline constexpr Place kStatusWindow{19, 10, 61, 14};

// Opens ALLFILES and writes PASSWORD.TXT; with no records in ALLFILES it blinks the
// no-records text ten times in the current window and writes no file. The walk follows key 4
// to its end (at most as many entries as the store holds records, so a damaged index cannot
// loop), whatever the master record's file count says. PASSWORD.TXT is made new and the
// owner's only: a link or an old file at the name is removed, never written through.
void GeneratePasswordList(const ScreenAttributes& attrs);

}  // namespace quillon::pwlist
