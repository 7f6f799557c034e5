// Commands whose implementation has not landed yet. Each says so plainly and
// fails, so that no caller mistakes it for success.
#include <cstdio>

#include "cmd/lumend/commands.h"

namespace {

int notBuilt(const char* command) {
  std::fprintf(stderr, "%s: this command is not built yet\n", command);
  return 1;
}

}  // namespace

int RunServeCommand(const config::Config&, store::Store&, const CommandArgs&) {
  return notBuilt("serve");
}
