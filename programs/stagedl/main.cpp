// STAGEDL: its run is in stagedl_run.cpp.
#include "programs/stagedl/stagedl_run.h"

int main(int argc, char** argv) { quillon::stagedl::RunStageDl(argc, argv); }
