#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tovel::desktop {

// The script world in which the messenger runs and the native handler is
// visible.
inline constexpr const char* kBridgeWorld = "tovel-bridge";

// The messenger of one page load: `token` proves that a message comes from
// it. Schemes are the application's own ("tovel"); on any other document
// both scripts do nothing.
std::string bridge_messenger_script(const std::string& token, const std::vector<std::string>& local_schemes);
// The page's window.__TOVEL__; channel ids of this webview start at
// `channel_base`.
std::string bridge_script(std::uint32_t channel_base, const std::vector<std::string>& local_schemes);
// For every frame: a document of those schemes framed by any other page
// stops before its own scripts run.
std::string frame_guard_script(const std::vector<std::string>& local_schemes);

}  // namespace tovel::desktop
