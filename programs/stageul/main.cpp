// STAGEUL: its run is in stageul_run.cpp.
#include "programs/stageul/stageul_run.h"

int main(int argc, char** argv) { quillon::stageul::RunStageUl(argc, argv); }
