// SETTLEDL: run by the BBS after a download transfer with the full path of BIMODEM.LOG; it
// settles the files the caller sent the board during that transfer.
#include "platform/runtime.h"
#include "programs/settledl/upload_settlement.h"

int main(int argc, char** argv) {
  quillon::platform::rt::SetArguments(argc, argv);
  quillon::settledl::RunSettleDl();
}
