#pragma once
#include "app.h"
#include "tovel/desktop/application.h"

namespace tovel {

// Serves chip content on "tovel-plugin" to every webview of the program, and
// opens chip windows (the application's page with the chip's init script).
void register_chip_scheme(desktop::Application& desktop, App& app);

}  // namespace tovel
