/*
 * Forwards argc and argv to the library's run, whose result becomes the exit status.
 */
#include "app/run.h"

namespace tolven_studio {
int main(int argc, char** argv) { return tolven_studio_lib::run(argc, argv); }
}  // namespace tolven_studio

int main(int argc, char** argv) { return tolven_studio::main(argc, argv); }
