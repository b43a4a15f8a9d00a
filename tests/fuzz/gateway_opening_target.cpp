// Fuzz target of the gateway's two openings: the input is what a client
// sends, fed to the SOCKS5 and the CONNECT opening the way the gateway reads
// it (the first byte of the input sets the piece sizes). Any crash, sanitizer
// report or broken promise of a step (a read of nothing, an answer that does
// not grow as bytes arrive, an opening longer than what was read) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <tovel/net/gateway_opening.h>

namespace {

using tovel::net::OpeningStep;

template <class Step>
void feed(std::string_view input, std::size_t piece, Step step) {
  std::string got;
  std::string answered;
  std::size_t at = 0;
  for (;;) {
    OpeningStep s = step(got);
    if (!s.answer.starts_with(answered)) std::abort();
    answered = s.answer;
    if (s.kind == OpeningStep::Kind::Accept) {
      if (s.consumed == 0 || s.consumed > got.size()) std::abort();
      return;
    }
    if (s.kind == OpeningStep::Kind::Refuse) return;
    if (s.more == 0) std::abort();
    if (at >= input.size()) return;
    std::size_t n = std::min(std::max(s.more, piece), input.size() - at);
    got.append(input.substr(at, n));
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  feed(input, piece, [](std::string_view got) { return tovel::net::socks5_opening(got); });
  const std::optional<tovel::net::RelayTarget> target =
      tovel::net::RelayTarget{"tok-1234567890", "team.studio.test", 8787};
  feed(input, piece, [&](std::string_view got) { return tovel::net::connect_opening(got, target); });
  feed(input, piece, [](std::string_view got) { return tovel::net::connect_opening(got, std::nullopt); });
  return 0;
}
