// The DOS search along PATH: a file looked for in a list of directories, names matched as
// the file layer matches them (case-insensitively when the exact name is absent).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::platform::dos {

// The directories of a PATH value in order, empty entries left out. ";" separates them as
// in DOS; a host directory (one starting with "/") may also be followed by others after
// ":", as a host PATH lists them, so "C:\BIN;/usr/local/bin:/usr/bin" gives three.
std::vector<std::string> PathDirectories(std::string_view path_value);

// `name` inside `directory` ("" is the current directory), joined with the separator the
// directory's form uses.
std::string JoinPath(const std::string& directory, const std::string& name);

// The first directory of `directories` that holds a file `name`, joined with it; "" when
// none does. Each call looks as DOS does, so a file made or removed since the last call is
// found or missed; a directory's listing (for names in another case) is kept while the
// directory stays unchanged, so a long PATH costs a few status calls per directory.
std::string FindInDirectories(const std::string& name, const std::vector<std::string>& directories);

// Tests: a listing is kept once the directory has been unchanged this long (-1: the
// default, 2 s); how many listings were made so far.
void TrustListingsAfterForTests(int64_t nanoseconds);
uint64_t ListingsMadeForTests();

}  // namespace quillon::platform::dos
