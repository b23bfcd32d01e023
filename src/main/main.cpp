#include "base/allocator_settings.h"
#include "main/run.h"

int main(int argc, char** argv) {
  korvo::set_up_allocator();
  return korvo::main::run(argc, argv);
}
