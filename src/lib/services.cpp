#include "startup.h"

namespace tovel {

void install_app_services(App& /*app*/) {}

}  // namespace tovel
