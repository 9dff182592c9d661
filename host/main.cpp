// Entry point of Varoth_Orvane_Recompiled: the host front end owns the whole
// process (host_startup.cpp); main only hands it the command line and returns
// its exit code.
#include "host/host_internal.h"

int main(int argc, char** argv) { return vor_host::host_main(argc, argv); }
