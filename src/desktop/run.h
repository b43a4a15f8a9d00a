#pragma once

namespace tovel {

// The desktop program's start-up: the one path from the process entry to
// the event loop. Does not return; the process ends when the loop does.
[[noreturn]] void run(int argc, char** argv);

}  // namespace tovel
