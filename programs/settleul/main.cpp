// SETTLEUL: its run is in settleul_run.cpp.
#include "programs/settleul/settleul_run.h"

int main(int argc, char** argv) { quillon::settleul::RunSettleUl(argc, argv); }
