/*
 * Puts the shared shell objects where App::get finds them later.
 */
#include "shell_services.h"

namespace tovel {

void install_shell_services(App& app) {
  app.manage(std::make_shared<ModuleHost>());
  app.manage(make_launch_at_login());
}

}  // namespace tovel
