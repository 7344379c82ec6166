// STAGEDL: run by the BBS before a download transfer with the path of BiModem.Cfg.
#include "platform/idle.h"
#include "platform/runtime.h"
#include "programs/stagedl/stagedl.h"

int main(int argc, char** argv) {
  quillon::platform::rt::SetArguments(argc, argv);
  quillon::platform::idle::InstallSignalHandlers();
  quillon::stagedl::Run();
}
