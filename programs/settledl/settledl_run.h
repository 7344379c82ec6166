// SETTLEDL, run by the BBS after a download transfer with the full path of BIMODEM.LOG: it
// settles the files the caller sent the board during that transfer.
#pragma once

namespace quillon::settledl {

// The whole run, in the order the BBS relies on, from the command line to exit code 0.
[[noreturn]] void RunSettleDl(int argc, char** argv);

}  // namespace quillon::settledl
