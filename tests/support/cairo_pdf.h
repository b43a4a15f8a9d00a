#pragma once
// PDF fixtures drawn with cairo's PDF surface: real text in a real font,
// one page per entry, lines wrapped at a fixed width. Link with cairo.
#include <cairo-pdf.h>
#include <cairo.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tovel::testing_support {

// An empty page text draws a filled rectangle instead, so "image-only"
// documents have pages but no text.
inline bool write_cairo_pdf(const std::string& path, const std::vector<std::string>& pages,
                            std::size_t line_chars = 90) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return false;
  cairo_t* cr = cairo_create(surface);
  for (const auto& page : pages) {
    if (page.empty()) {
      cairo_set_source_rgb(cr, 0.2, 0.4, 0.6);
      cairo_rectangle(cr, 50, 50, 400, 300);
      cairo_fill(cr);
    } else {
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, 7);
      double y = 30;
      std::size_t at = 0;
      while (at < page.size()) {
        std::size_t nl = page.find('\n', at);
        std::size_t end = nl == std::string::npos ? page.size() : nl;
        std::string line = page.substr(at, end - at);
        at = end + (nl == std::string::npos ? 0 : 1);
        // Wrapped at a space where possible, never inside a UTF-8 sequence.
        while (!line.empty()) {
          std::size_t cut = line.size();
          if (cut > line_chars) {
            cut = line.rfind(' ', line_chars);
            if (cut == std::string::npos || cut == 0) {
              cut = line_chars;
              while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ++cut;
            }
          }
          cairo_move_to(cr, 20, y);
          cairo_show_text(cr, line.substr(0, cut).c_str());
          y += 8.5;
          line = cut < line.size() ? line.substr(line[cut] == ' ' ? cut + 1 : cut) : "";
        }
        if (nl == std::string::npos) break;
      }
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace tovel::testing_support
