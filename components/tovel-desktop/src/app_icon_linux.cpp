/*
 * Turns PNG bytes held in memory into packed RGBA pixels, GTK's default window icon or a file on
 * disk. The first two share one decoder, load_png, and must release the pixbuf it hands them; the
 * file is written from the bytes as given, without decoding them. Failures come back as error
 * texts.
 */
#include "tovel/desktop/app_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <system_error>

namespace tovel::desktop {

namespace {

std::expected<GdkPixbuf*, std::string> load_png(std::string_view png) {
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &err);
  if (loader == nullptr) {
    std::string msg = err ? err->message : "no PNG loader";
    if (err) g_error_free(err);
    return std::unexpected(msg);
  }
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &err);
  // A loader must be closed before its last reference goes, so close runs even after a failed
  // write; it then gets no error slot, because err already holds the write's error.
  ok = gdk_pixbuf_loader_close(loader, ok ? &err : nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf, so this extra reference keeps it alive past the unref below.
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  g_object_unref(loader);
  if (pixbuf == nullptr) {
    std::string msg = err ? err->message : "the icon is not a PNG picture";
    if (err) g_error_free(err);
    return std::unexpected(msg);
  }
  return pixbuf;
}

}  // namespace

std::expected<IconPixels, std::string> decode_icon(std::string_view png) {
  auto loaded = load_png(png);
  if (!loaded) return std::unexpected(loaded.error());
  GdkPixbuf* pb = *loaded;
  if (!gdk_pixbuf_get_has_alpha(pb)) {
    // FALSE means no colour is turned transparent: the added alpha is fully opaque.
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    g_object_unref(pb);
    pb = with_alpha;
  }
  IconPixels out;
  out.width = gdk_pixbuf_get_width(pb);
  out.height = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  const auto row = static_cast<std::size_t>(out.width) * 4;
  out.rgba.resize(row * static_cast<std::size_t>(out.height));
  // Rows are copied one by one because the pixbuf may pad them: at width 3 each gives 12 bytes,
  // whatever the stride.
  for (int y = 0; y < out.height; ++y) std::memcpy(out.rgba.data() + row * static_cast<std::size_t>(y), px + stride * y, row);
  g_object_unref(pb);
  return out;
}

std::expected<void, std::string> set_default_window_icon(std::string_view png) {
  auto loaded = load_png(png);
  if (!loaded) return std::unexpected(loaded.error());
  gtk_window_set_default_icon(*loaded);
  // GTK holds its own reference to the default icon.
  g_object_unref(*loaded);
  return {};
}

std::filesystem::path icon_folder() { return std::filesystem::path(g_get_user_runtime_dir()) / "tovel"; }

std::expected<std::filesystem::path, std::string> write_icon_file(std::string_view png, const std::filesystem::path& dir,
                                                                  const std::string& name) {
  // An existing folder counts as success and keeps its mode.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return std::unexpected("cannot make the icon folder " + dir.string());
  std::filesystem::path path = dir / (name + ".png");
  std::filesystem::path part = dir / (name + ".png.part");
  {
    std::ofstream f(part, std::ios::binary | std::ios::trunc);
    f.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (!f) return std::unexpected("cannot write the icon file " + part.string());
  }
  std::error_code ec;
  // Renaming within one folder replaces an older icon in one step, so a reader of the final name
  // never meets a half-written file.
  std::filesystem::rename(part, path, ec);
  if (ec) return std::unexpected("cannot write the icon file " + path.string() + ": " + ec.message());
  return path;
}

}  // namespace tovel::desktop
