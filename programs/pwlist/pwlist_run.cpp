// PWLIST's run, step by step.
#include "programs/pwlist/pwlist_run.h"

#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/database.h"
#include "common/node_env.h"
#include "common/node_guard.h"
#include "common/program.h"
#include "common/wildcat_files.h"
#include "platform/runtime.h"
#include "platform/screen.h"
#include "platform/window.h"
#include "programs/pwlist/messages.h"
#include "programs/pwlist/pwlist.h"
#include "store/store.h"

namespace quillon::pwlist {
namespace {

namespace rt = platform::rt;
namespace screen = platform::screen;
namespace window = platform::window;

constexpr uint16_t kVarRecBuffer = 512;
constexpr int kTitleRow = 1;
constexpr int kValidatingRow = 4;
constexpr int kCompletedRow = 4;
constexpr size_t kCompletedBlanks = 50;
constexpr int kFinalColumn = 1, kFinalRow = 18;

window::Window* OpenWindow(const Place& p, const window::Attributes& attrs) {
  window::Window* w = window::Open(p.left, p.top, p.right, p.bottom, attrs);
  if (w == nullptr) {
    node::PwListFatalError(msg::kNoWindowMemory);
    rt::Halt(0);
  }
  return w;
}

}  // namespace

void RunPwList(int argc, char** argv) {
  StartProgram(Program::kPwList, argc, argv);
  RunWithoutExit();
  rt::Halt(0);
}

void RunWithoutExit() {
  db::SetProgram(Program::kPwList);  // as StartProgram does: tests start here
  // 1. The screen: cleared, the attributes chosen, the cursor hidden.
  screen::Clear();
  const ScreenAttributes attrs = ChooseAttributes(screen::VideoMode());
  window::HideCursor();
  // 2. The title window.
  window::Window* title = OpenWindow(kTitleWindow, attrs.title_window);
  window::WriteCentred(kTitleRow, attrs.title, msg::kTitle);
  // 3-5. WCNODEID (and the node's claim), MAKEWILD.DAT, NODEINFO.DAT.
  node::GetPwListNodeId();
  node::ClaimPwListNode();
  node::PwListReadMakeWild();
  window::WriteCentred(kValidatingRow, attrs.notice, msg::kValidating);
  if (node::Files().config.HighestArea() >= 1) {
    window::WriteCentred(kValidatingRow, attrs.notice,
                         std::string(sizeof msg::kValidating - 1, ' '));
  }
  node::PwListReadNodeInfo();
  // 6. The status window.
  window::Window* status = OpenWindow(kStatusWindow, attrs.status_window);
  // 7. The store with its record buffer.
  db::StartDatabases();
  if (!store::AllocVarRecBuffer(kVarRecBuffer)) {
    node::PwListFatalError(msg::kNoVarRecMemory);
    rt::Halt(0);
  }
  // 8. The list.
  GeneratePasswordList(attrs);
  // 9. The store's buffers released, the status window gone.
  store::ReleaseVarRecBuffer();
  store::ReleasePageBuffer();
  window::Remove(status);
  // 10. The completion text in the title window.
  window::Select(title);
  const std::string blanks(kCompletedBlanks, ' ');
  for (int row = 3; row <= 5; ++row) window::WriteCentred(row, attrs.title, blanks);
  window::WriteCentred(kCompletedRow, attrs.notice, msg::kCompleted);
  // 11. The cursor back below the windows, shared mode left, the empty line DOS wrote to
  // standard output (the sysop's shell continues below it).
  window::ShowCursor();
  window::UseFullScreen();
  window::GotoXY(kFinalColumn, kFinalRow);
  db::NetworkExitHandler();
  static constexpr char kEmptyLine[] = "\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, kEmptyLine, 1);
}

}  // namespace quillon::pwlist
