// STAGEDL, run by the BBS before a download transfer with the path of BiModem.Cfg: it asks
// the caller where files sent during the transfer go, writes the node's UlArea file and
// path list and rewrites BiModem.Cfg.
#pragma once

namespace quillon::stagedl {

// The whole run, in the order the BBS relies on, from the command line to exit code 0.
[[noreturn]] void RunStageDl(int argc, char** argv);

}  // namespace quillon::stagedl
