#pragma once
// Image files described from their first bytes: JPEG, PNG, OpenEXR,
// Radiance HDR, Photoshop and TGA headers, never decoding pixels.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tovel/media/probe_record.h"

namespace tovel::media {

inline constexpr std::size_t kImageHeadBytes = 4 << 20;
inline constexpr std::size_t kMaxIccProfileBytes = 4 << 20;
inline constexpr std::size_t kHdrHeaderBytes = 64 << 10;

using HeadBytes = std::span<const std::uint8_t>;

std::optional<MediaProbe> probe_jpeg(HeadBytes head);
std::optional<MediaProbe> probe_png(HeadBytes head);
std::optional<MediaProbe> probe_exr(HeadBytes head);
std::optional<MediaProbe> probe_hdr(HeadBytes head);
std::optional<MediaProbe> probe_psd(HeadBytes head);
std::optional<MediaProbe> probe_tga(HeadBytes head);

// The description text of an ICC profile ('desc' or 'mluc' tag).
std::optional<std::string> icc_description(std::span<const std::uint8_t> profile);

// The reader chosen by the head's leading bytes (the TGA reader only for the
// "tga" extension, which has no signature), or nothing.
std::optional<MediaProbe> probe_image_head(HeadBytes head, std::string_view ext);

}  // namespace tovel::media
