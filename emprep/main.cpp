// emprep: started once by the system; reads no argument or variable and
// always exits with status 0.
#include "emprep/emprep.h"

int main() {
  try {
    emprep::run(emprep::production_environment());
  } catch (...) {
    // Out of memory before the run could start; the tool never fails the boot.
  }
  return 0;
}
