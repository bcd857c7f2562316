// quorin: a command-line tool over libquorin's public C API, for developers of the DRM agent and
// the other clients of the key-control service.
#include "command_line.h"

int main(int argc, char** argv) { return quorin_tool::RunCommandLine(argc, argv); }
