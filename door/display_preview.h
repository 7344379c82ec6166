// The display-file preview (`quillon show`): a display file drawn on the local screen
// exactly as callers' screens draw it.
#pragma once

#include <string>

namespace quillon::door {

// Draws `path` on the local screen through the console in local operation and waits for a
// key. False when the file cannot be opened.
bool PreviewDisplayFile(const std::string& path);

}  // namespace quillon::door
