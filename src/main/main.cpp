#include "base/allocator_settings.h"
#include "main/run.h"

int main(int argc, char** argv) { return korvo::main::run(argc, argv); }
