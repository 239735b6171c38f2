// Zorvath, the trace tool: reads the drivers' trace records from the
// maintenance driver, stores them in rotating raw files or prints them decoded.
#include "tools/trace/zorvath.h"

int main(int argc, char** argv) {
    return zorvathMain(argc, argv);
}
