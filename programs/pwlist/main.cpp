// PWLIST: writes PASSWORD.TXT from ALLFILES. Takes no parameters; always ends with code 0.
#include "platform/idle.h"
#include "platform/runtime.h"
#include "programs/pwlist/pwlist.h"

int main(int argc, char** argv) {
  namespace rt = quillon::platform::rt;
  rt::SetArguments(argc, argv);
  quillon::platform::idle::InstallSignalHandlers();
  quillon::pwlist::Run();
  rt::Halt(0);
}
