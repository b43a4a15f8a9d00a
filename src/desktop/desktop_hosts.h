#pragma once
// What the desktop program offers the application's services: native open
// panels and the wipe's webview, launch-at-login and exit hooks.
#include "app.h"
#include "tovel/desktop/application.h"

namespace tovel {

void install_desktop_hosts(desktop::Application& desktop, App& app);

}  // namespace tovel
