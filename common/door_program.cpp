// Shared start-up of the door programs.
#include "common/door_program.h"

#include "common/database.h"
#include "common/node_env.h"
#include "common/node_guard.h"
#include "common/user_db_access.h"
#include "common/wildcat_files.h"
#include "door/door_console.h"
#include "store/store.h"

namespace quillon::node {

// Brings a door program up in two stages: StartNode settles the node's paths, configuration and
// number, then OpenCallerAndConsole starts the store, loads the caller and opens the console. The
// second stage reads what the first left in Files() and Environment(), so the stages cannot be
// swapped.
void StartNode() {
  GetHomePath();
  GetNodePath();
  InitDoorConsole();
  Open_ConfigFile();
  GetNodeId(Files().config.DefaultNode());
  ClaimNode();
  Open_NodeFile();
  MakeNodeSuffix();
}

void OpenCallerAndConsole(std::string_view no_buffer_message) {
  StartDatabasesWithBuffer(no_buffer_message);
  db::OpenUserDatabase();
  db::LoadCallerRecord();
  OpenDoorConsole();
}

void InitDoorConsole() { door::Console() = door::DoorConsole{}; }

void OpenDoorConsole() {
  const WildcatFiles& files = Files();
  GetPortId(files.config.DefaultPort());
  GetIrqId(files.config.DefaultIrq());
  GetBaseId(files.config.DefaultBase());
  const NodeEnvironment& env = Environment();
  door::DoorConsole& console = door::Console();
  console.SetPortNumber(env.port);
  console.SetIrq(env.irq);
  console.SetBaseAddress(env.base_address);
  console.SetBaud(files.port_speed);
  console.SetFifoLevel(files.fifo_trigger);
  console.SetHardwareFlow(files.hardware_flow);
  // The flag comes from the user buffer, so LoadCallerRecord has to run before this function.
  console.SetColour(db::UserBuffer().AnsiColour());
  door::SetLocalMode(files.local_logon);
  // Every setting is handed over before the console opens.
  console.Open();
  console.ClearScreen();
}

void StartDatabasesWithBuffer(std::string_view message) {
  db::StartDatabases();
  if (!store::AllocVarRecBuffer(512)) FatalError(message);
}

}  // namespace quillon::node
