// ze-dero [DIRECTORY]: puts a review database into title order.
#include "run/run_driver.h"

int main(int argc, char** argv) {
  return zedero::run_program({argv + (argc > 0 ? 1 : 0), argv + argc});
}
