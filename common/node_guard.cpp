// The node lock of QUILLON.NOD and the node directory's leftovers of a killed program.
#include "common/node_guard.h"

#include "common/messages.h"
#include "common/node_env.h"
#include "platform/dos.h"

namespace quillon::node {

namespace dos = platform::dos;

namespace {

struct NodeLock {
  dos::Handle handle = dos::kNoHandle;
  uint8_t node = 0;
};
NodeLock g_lock;

std::string InUseText(uint8_t node) {
  return msg::kNodeInUse + std::to_string(node) + msg::kNodeInUseEnd;
}

}  // namespace

bool TakeNodeLock(const std::string& directory, uint8_t node) {
  if (g_lock.handle != dos::kNoHandle) return true;
  const std::string path = directory + kNodeLockName;
  dos::Handle handle = dos::kNoHandle;
  // Made once and never written: only the locks on it count. CreateNew never truncates
  // a file that another node made in the meantime.
  if (dos::Open(path, dos::kReadWrite | dos::kDenyNone, handle) != dos::kOk &&
      dos::CreateNew(path, 0, handle) != dos::kOk &&
      dos::Open(path, dos::kReadWrite | dos::kDenyNone, handle) != dos::kOk) {
    return true;
  }
  const uint16_t locked = dos::Lock(handle, node, 1);
  if (locked == dos::kLockViolation) {
    dos::Close(handle);
    return false;
  }
  if (locked != dos::kOk) {
    dos::Close(handle);
    return true;
  }
  g_lock = NodeLock{handle, node};
  return true;
}

void ReleaseNodeLock() {
  if (g_lock.handle == dos::kNoHandle) return;
  dos::Unlock(g_lock.handle, g_lock.node, 1);
  dos::Close(g_lock.handle);
  g_lock = NodeLock{};
}

void EraseLeftovers() {
  const std::string& node_path = Environment().node_path;
  for (const char* name : {msg::kDoorSysName, msg::kSwapFileName}) {
    const std::string path = node_path + name;
    // A link left at the name goes itself, dangling or not.
    if (dos::FileExists(path) || dos::IsLink(path)) dos::Delete(path);
  }
}

void ClaimNode() {
  const NodeEnvironment& env = Environment();
  if (!TakeNodeLock(env.home_path, env.node_number)) {
    ShowFatalScreen({.text = InUseText(env.node_number), .below = {msg::kNodeInUseHint}});
    EndAfterFatalScreen(FatalForm::kDoor);
  }
  EraseLeftovers();
}

void ClaimPwListNode() {
  const uint8_t node = Environment().node_number;
  if (!TakeNodeLock("", node)) {
    ShowFatalScreen({.form = FatalForm::kPwList,
                     .text = InUseText(node),
                     .below = {msg::kNodeInUseHint}});
    EndAfterFatalScreen(FatalForm::kPwList);
  }
}

}  // namespace quillon::node
