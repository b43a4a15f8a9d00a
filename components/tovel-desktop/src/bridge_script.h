#pragma once
#include <cstdint>
#include <string>

namespace tovel::desktop {

// The page side of the bridge for one webview: `token` proves that a message
// comes from the injected script; channel ids of this webview start at
// `channel_base`.
std::string bridge_script(const std::string& token, std::uint32_t channel_base);

}  // namespace tovel::desktop
