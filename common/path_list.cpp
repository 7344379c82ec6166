// The staging programs' path list.
#include "common/path_list.h"

#include "common/node_env.h"
#include "common/wildcat_files.h"
#include "platform/runtime.h"

namespace quillon::node {

namespace rt = platform::rt;

// Joins the parts as they are, so node_path must already end in a backslash and node_suffix must
// be set first, which StartStaging does through MakeNodeSuffix. With "C:\NODE1\" and "001" the
// result is "C:\NODE1\EP\BIMODEM.001".
std::string PathListPath() {
  const NodeEnvironment& env = Environment();
  return env.node_path + "EP\\BIMODEM." + env.node_suffix;
}

void WritePathList() {
  rt::TextFile list;
  list.Assign(PathListPath());
  // A new file each run: a link left at the name is removed, never written through.
  rt::IoCheck(list.RewriteFresh());
  WildcatFiles& files = Files();
  const std::string temp = Environment().node_path + "TEMP\\";
  const uint16_t highest = files.config.HighestArea();
  for (uint32_t n = 1; n <= highest; ++n) {
    const auto area = static_cast<uint16_t>(n);
    if (!files.sec_level.MayDownload(area)) continue;
    ReadFileArea(area);
    rt::IoCheck(list.WriteLine(files.area.Directory(1)));
    rt::IoCheck(list.WriteLine(temp));
    for (int which = 2; which <= FileAreaRecord::kDirectories; ++which) {
      std::string directory = files.area.Directory(which);
      if (directory.size() > 1) rt::IoCheck(list.WriteLine(directory));
    }
  }
  rt::IoCheck(list.Close());
}

}  // namespace quillon::node
