// PWLIST: its run is in pwlist_run.cpp.
#include "programs/pwlist/pwlist_run.h"

int main(int argc, char** argv) { quillon::pwlist::RunPwList(argc, argv); }
