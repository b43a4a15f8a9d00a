#pragma once
// One vocabulary for codecs, colours, frame rates, timecodes and cameras,
// whichever reader found them. Pure functions: none reads a file or fails.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovel::media {

// A four-byte code as text: UTF-8 with invalid sequences replaced, untrimmed.
std::string fourcc_text(std::string_view code);

std::string video_fourcc_name(std::string_view code);
std::string audio_fourcc_name(std::string_view code);
std::string ffprobe_codec_name(std::string_view codec, std::optional<std::string_view> profile);

// Colour from ITU-T H.273 code points.
std::optional<std::string> cicp_colour(std::uint8_t primaries, std::uint8_t transfer);
// From the payload of a 'colr' box (the nclx/nclc forms).
std::optional<std::string> colr_colour(std::span<const std::uint8_t> payload);
std::optional<std::string> ffprobe_colour(std::optional<std::string_view> primaries,
                                          std::optional<std::string_view> transfer);
// From an ICC profile's description text.
std::string icc_colour_space(std::string_view description);

// Snaps to a standard rate within 0.01, else rounds to three decimals.
double snap_fps(double rate);
// "HH:MM:SS:FF", or "HH:MM:SS;FF" with the drop-frame flag.
std::string format_timecode(std::uint32_t frame, std::uint8_t fps, bool drop_frame);
std::optional<std::string> camera_text(std::optional<std::string_view> make, std::optional<std::string_view> model);

}  // namespace tovel::media
