// SETTLEUL, run by the BBS after an upload transfer with the full path of BIMODEM.LOG: it
// accounts for the files BiModem sent the caller during that transfer.
#pragma once

namespace quillon::settleul {

// The whole run, in the order the BBS relies on, from the command line to exit code 0.
[[noreturn]] void RunSettleUl(int argc, char** argv);

}  // namespace quillon::settleul
