// `quillon makebbs`: writes a small Wildcat! installation (see tools/bbsmaker).
#include "tools/bbsmaker/bbsmaker.h"
#include "tools/command.h"

namespace {
const quillon::tools::Command kMakeBbs("makebbs", "write a small Wildcat! installation",
                                       quillon::tools::bbsmaker::MakeBbsMain);
}  // namespace
