#pragma once
#include "app.h"
#include "tovel/desktop/application.h"

namespace tovel {

// Serves streamed cloud files on "tovel-file" to every webview of the
// program; each request is answered from the blocking pool, never on the
// main thread.
void register_file_stream_scheme(desktop::Application& desktop, App& app);

}  // namespace tovel
