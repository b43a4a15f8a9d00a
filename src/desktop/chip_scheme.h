#pragma once
#include "app.h"
#include "chips/genie.h"
#include "tovel/desktop/application.h"

namespace tovel {

// Serves chip content on "tovel-plugin" to every webview of the program.
void register_chip_scheme(desktop::Application& desktop, App& app);

// Opens chip windows (the application's page with the chip's init script)
// behind the overlay's animation; registers the overlay's state.
// `timings` are the watchdog and clearing delays (tests lengthen them).
void register_chip_windows(desktop::Application& desktop, App& app, chips::GenieTimings timings = {});

// The overlay window "tovel-genie": transparent, undecorated, always on top,
// never focused, letting the mouse through. Main thread; once.
void create_genie_overlay(desktop::Application& desktop);

}  // namespace tovel
