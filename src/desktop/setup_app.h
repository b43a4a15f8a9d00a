#pragma once
#include "app.h"
#include "tovel/desktop/application.h"

namespace tovel {

// The start-up work that needs the running application, once, on the main
// thread after the main window exists. Never fails: each step that cannot
// be done is logged and the next one runs.
void setup_app(desktop::Application& desktop, App& app);

}  // namespace tovel
