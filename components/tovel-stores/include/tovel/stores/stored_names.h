#pragma once
// Names as the vault stores them, and the way back to the file on disk.
//
// The index and the shared documents hold a file's path as UTF-8 text in
// composed form (NFC), with byte sequences that are not UTF-8 replaced by
// U+FFFD. Linux opens a name by its bytes, so a file whose name was written
// decomposed (by a Mac, over a share) or is not UTF-8 at all would not be
// found again by its stored text. Every place that opens an indexed file
// turns the stored path back into the name on disk here: per segment the
// exact name when it exists, else the folder's entry whose stored form
// equals the segment (the first in listing order).
#include <expected>
#include <string>
#include <string_view>

namespace tovel {

// The stored form of a name or a "/"-separated path: invalid UTF-8
// replaced by U+FFFD, then NFC. Plain ASCII is its own stored form.
std::string stored_name_form(std::string_view raw);

// Whether a name's stored form differs from its bytes (and so needs the
// folder's listing to be found again).
bool needs_stored_form(std::string_view raw);

// How the folders on the way are taken while resolving.
enum class NameLinks { NoFollow, Follow };

// The path below dirfd, as the file system spells it, that the stored
// relative path names; the stored path itself when every segment exists
// under its own name. errno-style error (ENOENT when a segment has no
// entry, ENOTDIR, ELOOP for a link on the way with NoFollow, or the
// listing's error). Only finds the name: the caller opens it with its own
// rule about links, so a change in between cannot lead anywhere else.
std::expected<std::string, int> find_stored_path(int dirfd, std::string_view stored_rel, NameLinks links);

}  // namespace tovel
