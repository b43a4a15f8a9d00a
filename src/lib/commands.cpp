#include "handler.h"
#include "shell_commands.h"

namespace tovel {

std::shared_ptr<CommandTable> build_command_table() {
  auto t = std::make_shared<CommandTable>();
  // One line per area; each area's register function adds only the commands
  // whose bodies exist.
  register_shell_commands(*t);
  return t;
}

}  // namespace tovel
