#pragma once

namespace tovel {

// Sends the log output of GLib, GTK and WebKit (their warnings and criticals,
// written through GLib's log writer) to the in-memory log as target "log",
// instead of the standard error stream.
void forward_glib_log();

}  // namespace tovel
