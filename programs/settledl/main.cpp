// SETTLEDL: its run is in settledl_run.cpp.
#include "programs/settledl/settledl_run.h"

int main(int argc, char** argv) { quillon::settledl::RunSettleDl(argc, argv); }
