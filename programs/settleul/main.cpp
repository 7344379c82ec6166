// SETTLEUL: run by the BBS after an upload transfer with the full path of BIMODEM.LOG; it
// accounts for the files BiModem sent the caller during that transfer.
#include "platform/runtime.h"
#include "programs/settleul/download_settlement.h"

int main(int argc, char** argv) {
  quillon::platform::rt::SetArguments(argc, argv);
  quillon::settleul::RunSettleUl();
}
