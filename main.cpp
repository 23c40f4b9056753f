// ze-dero: puts a review database into title order. It reads no arguments and no settings.
#include "run/run_driver.h"

int main() {
  return zedero::run_program();
}
