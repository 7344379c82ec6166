// STAGEUL, run by the BBS before an upload transfer with the path of BiModem.Cfg: it writes
// the node's path list and rewrites BiModem.Cfg so that files the caller sends go to the
// node's EP directory; nothing is asked.
#pragma once

namespace quillon::stageul {

// The whole run, in the order the BBS relies on, from the command line to exit code 0.
[[noreturn]] void RunStageUl(int argc, char** argv);

}  // namespace quillon::stageul
