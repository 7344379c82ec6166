// SETTLEUL's run, step by step: start-up, the walk over the caller's downloads with the
// totals and the closing screen, shut-down.
#include "programs/settleul/settleul_run.h"

#include <string>

#include "common/activity_log.h"
#include "common/bimodem_log.h"
#include "common/database.h"
#include "common/door_program.h"
#include "common/node_env.h"
#include "common/node_guard.h"
#include "common/program.h"
#include "common/settlement_journal.h"
#include "common/settlement_screens.h"
#include "common/settlement_steps.h"
#include "common/wildcat_files.h"
#include "door/ansi_screen.h"
#include "platform/runtime.h"
#include "programs/settleul/download_settlement.h"
#include "programs/settleul/messages.h"

namespace quillon::settleul {

namespace rt = platform::rt;

void RunSettleUl(int argc, char** argv) {
  // 1. The run-time services and the local screen.
  StartProgram(Program::kSettleUl, argc, argv);
  door::LocalAnsi();
  // 2-5. HOMEPATH, the console's defaults, MAKEWILD.DAT, then the node: NODEPATH, its
  // number and claim, NODEINFO.DAT, NodeSuffix.
  node::GetHomePath();
  node::InitDoorConsole();
  node::Open_ConfigFile();
  node::GetNodePath();
  node::GetNodeId(node::Files().config.DefaultNode());
  node::ClaimNode();
  node::Open_NodeFile();
  node::MakeNodeSuffix();
  // 6. The parameter.
  DownloadTally tally;
  if (rt::ParamCount() < 1) {
    node::ShowBanner(msg::kBanner);
    rt::Halt(0);
  }
  const std::string log_path = rt::ParamStr(1);
  // 7-9. The store, the caller's record, the console.
  node::OpenCallerAndConsole(msg::kNoVarRecBuffer);
  // 10-11. BIMODEM.LOG (with the settlement it belongs to) and ALLFILES.
  node::BiModemLog log;
  node::OpenBiModemLog(log, log_path, node::LogReader::kSettleUl);
  db::OpenFileDatabase();
  node::BeginSettlement(Program::kSettleUl, log_path, node::Files().caller_name);
  // 12. The walk, the totals and the closing screen.
  RunDownloadSettlement(log, tally);
  // Shut-down.
  node::CloseNodeFile();
  node::UpDateMInfoOnce(0, static_cast<uint16_t>(tally.count), 0);
  node::EraseTransferFiles();
  node::KillPoint("erased");
  node::CloseBiModemLog(log);
  db::CloseAllDatabases();
  node::EndSettlement();
}

}  // namespace quillon::settleul
