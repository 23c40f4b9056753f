// ze-dero [DIRECTORY]: puts a review database into title order.
#include "platform/arguments.h"
#include "run/run_driver.h"

int main(int argc, char** argv) {
  return zedero::run_program(zedero::platform::program_arguments(argc, argv));
}
