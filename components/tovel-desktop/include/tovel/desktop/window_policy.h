#pragma once
// Who may do what in the program's windows: one row per kind of address (its
// origin as far as the window can tell it) with the window's decision for
// each road a request can take there. The window's navigation, answer,
// download and new-window decisions all read this table; docs/security.md
// is the same map in words. Needs no window system.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovel::desktop {

// The scheme of chips' files and a person's content (blobs, bound folders,
// vault files) and that of streamed files.
inline constexpr std::string_view kPluginScheme = "tovel-plugin";
inline constexpr std::string_view kFileStreamScheme = "tovel-file";
// The origin of the interface's own pages.
inline constexpr std::string_view kInterfaceOrigin = "tovel://localhost";

enum class Origin : std::uint8_t {
  Interface,      // the window's own scheme: the interface's own documents
  InterfaceBlob,  // a blob the interface made ("blob:tovel://localhost/…")
  ChipPackage,    // a chip's package files ("tovel-plugin://localhost/{chip}/{version}/…")
  BlobPool,       // a pool file ("tovel-plugin://localhost/blob/{id}")
  BoundFolder,    // a file of a folder bound to a chip ("tovel-plugin://localhost/__fs__/…")
  VaultAsset,     // a file below an allowed folder ("tovel-plugin://asset/…")
  StreamedFile,   // a cloud file streamed to the page ("tovel-file://…")
  ContentBlob,    // a blob any other document made (a person's file, a web page)
  Web,            // http: and https:
  Data,           // data:
  Srcdoc,         // a frame's own "about:srcdoc"
  About,          // every other about: address
  OutsideApp,     // mailto: and tel:, the system's to open
  Other,          // file:, ftp: and every other scheme
};
inline constexpr std::size_t kOrigins = 14;

enum class Road : std::uint8_t {
  ProgramLoad,      // the program loads the address into the window itself
  Reload,           // the window's page reloads the address it shows
  SameDocument,     // a move within the document the window shows (a fragment)
  Navigation,       // any other navigation, in any frame (WebKit does not say which)
  Redirect,         // an HTTP redirect leads there
  AfterDrop,        // any navigation within a second of a drop on the window
  MainFrameAnswer,  // its answer arrives for the window's main frame
  FrameAnswer,      // its answer arrives for a frame inside the page
  Download,         // a download no person's click led to
  ClickedDownload,  // a download a person's click led to
  NewWindow,        // window.open or a link with a target
};
inline constexpr std::size_t kRoads = 11;

enum class Verdict : std::uint8_t {
  Follow,
  Refuse,
  // Refused in the window; the system's opener gets the address when the
  // opener's scope allows it.
  Opener,
};

struct PolicyRow {
  Origin origin;
  std::string_view name;  // as docs/security.md names it
  std::array<Verdict, kRoads> verdicts;  // by Road
};

// Every row, one per Origin, in the enum's order.
std::span<const PolicyRow> window_policy();
Verdict decide(Origin origin, Road road);
std::string_view origin_name(Origin origin);
std::string_view road_name(Road road);

// The kind of an address in a window whose own pages are of `home_scheme`
// ("tovel"). Only the address is read; for the plug-in scheme its path is
// read as that scheme's handler reads it.
Origin classify_address(std::string_view uri, std::string_view home_scheme);

// The Content-Security-Policy of one of the interface's own pages: scripts
// only from the interface's own files, chips' packages and the page's own
// inline scripts (by their hashes), WebAssembly compiled from those, workers
// also from blobs the page made, no plug-in objects, and never inside a
// frame of any page.
std::string interface_page_policy(std::string_view html);

}  // namespace tovel::desktop
