/*
 * Builds test inputs for the package reader: seeded texts and byte strings, raw LZMA and LZMA2
 * streams and whole 7z files, plus liblzma decodes to compare against. pack_files compresses a
 * file list into the folders of an Archive; archive_bytes then joins the packed streams, writes
 * the header through ByteWriter and hands both to assemble_7z. A caller can alter the Archive
 * between those two calls, because archive_bytes writes its sizes, ids and flags as they stand. No
 * mutable state survives a call, so a generator given the same size and seed returns the same
 * bytes.
 */
#include "sbsar_fixtures.h"

#include <lzma.h>

#include <fstream>
#include <stdexcept>

namespace tovel::sbsar::fixtures {

namespace {

// Advances the caller's state by a fixed odd step and returns a mixed copy of it, so the sequence
// depends on the starting seed alone.
std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

ByteVec encode(std::string_view data, const lzma_filter* filters) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder");
  // Half as much again plus 4096 bytes usually holds even incompressible input, so the growth step
  // in the loop is rarely taken.
  ByteVec out(data.size() + data.size() / 2 + 4096);
  s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  s.avail_in = data.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  for (;;) {
    // All input is supplied up front, so LZMA_FINISH is right from the first call; repeated calls
    // only drain more output.
    lzma_ret r = lzma_code(&s, LZMA_FINISH);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) throw std::runtime_error("lzma_code");
    if (s.avail_out == 0) {
      // The resize can move the buffer, so next_out is rebuilt from the count of bytes already
      // written.
      const std::size_t done = out.size();
      out.resize(out.size() * 2);
      s.next_out = out.data() + done;
      s.avail_out = out.size() - done;
    }
  }
  out.resize(out.size() - s.avail_out);
  lzma_end(&s);
  return out;
}

// Allocates max_out bytes at once and trims to what was produced. Reaching max_out ends the decode
// successfully, with the output cut there.
std::optional<ByteVec> decode(const ByteVec& in, const lzma_filter* filters, std::size_t max_out) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&s, filters) != LZMA_OK) return std::nullopt;
  ByteVec out(max_out);
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  lzma_ret r = LZMA_OK;
  while (r == LZMA_OK && s.avail_out > 0) {
    const std::size_t before_in = s.avail_in, before_out = s.avail_out;
    r = lzma_code(&s, LZMA_FINISH);
    // A call that neither consumes nor produces anything would repeat forever, so it ends the
    // loop.
    if (r == LZMA_OK && before_in == s.avail_in && before_out == s.avail_out) break;
  }
  // LZMA_BUF_ERROR counts as success: input that stops early yields the bytes decoded so far,
  // while corrupt data or bad options yield nullopt.
  const bool ok = r == LZMA_OK || r == LZMA_STREAM_END || r == LZMA_BUF_ERROR;
  out.resize(out.size() - s.avail_out);
  lzma_end(&s);
  if (!ok) return std::nullopt;
  return out;
}

// Appends UTF-8 text as little-endian UTF-16 with a closing zero unit, the form in which 7z stores
// names.
void put_utf16(ByteVec& out, std::string_view s) {
  std::size_t i = 0;
  auto unit = [&](std::uint32_t u) {
    out.push_back(std::uint8_t(u));
    out.push_back(std::uint8_t(u >> 8));
  };
  while (i < s.size()) {
    std::uint32_t c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (n > 1) {
      // Drops the length bits of the lead byte. For E2 82 AC, n is 3 and the mask 0x0F leaves 2;
      // the two continuation bytes then make 0x20AC, written as AC 20.
      c &= (0x7F >> n);
      for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += n;
    if (c >= 0x10000) {
      // Code points above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving
      // 0xD83D and 0xDE00.
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  unit(0);
}

// The first LZMA byte has to agree with the default lc, lp and pb of lzma_encode, because pack
// uses those defaults. Copy has no properties, which makes streams_info leave out the properties
// field.
ByteVec props_for(Method m) {
  if (m == Method::lzma) return {0x5D, 0x00, 0x00, 0x10, 0x00};
  if (m == Method::lzma2) return {0x18};
  return {};
}

ByteVec coder_id_for(Method m) {
  if (m == Method::lzma) return {0x03, 0x01, 0x01};
  if (m == Method::lzma2) return {0x21};
  return {0x00};
}

ByteVec pack(Method m, std::string_view data) {
  if (m == Method::lzma) return lzma_encode(data);
  if (m == Method::lzma2) return lzma2_encode(data);
  return to_bytes(data);
}

// StreamsInfo for folders whose packed streams start at pack_pos.
void streams_info(ByteWriter& w, const std::vector<Folder>& folders, std::uint64_t pack_pos, bool substreams) {
  w.byte(0x06).number(pack_pos).number(folders.size()).byte(0x09);
  // Each folder has exactly one packed stream, so the folder count above also serves as the stream
  // count. The streams must lie back to back from pack_pos in this order.
  for (const auto& f : folders) w.number(f.packed.size());
  w.byte(0x00);
  w.byte(0x07).byte(0x0B).number(folders.size()).byte(0x00);
  for (const auto& f : folders) {
    w.number(1);
    // The low bits carry the id length and 0x20 announces properties: a three-byte id with
    // properties gives 0x23. extra_flags can set further bits without any matching data being
    // written.
    w.byte(std::uint8_t(f.coder_id.size() | (f.props.empty() ? 0 : 0x20) | f.extra_flags));
    w.bytes(f.coder_id);
    if (!f.props.empty()) w.number(f.props.size()).bytes(f.props);
  }
  w.byte(0x0C);
  for (const auto& f : folders) w.number(f.unpack_size);
  w.byte(0x00);
  if (substreams) {
    w.byte(0x08).byte(0x0D);
    for (const auto& f : folders) w.number(f.substreams.size());
    // The last size of each folder is left out, since a reader gets it by subtraction: entries of
    // 10, 20 and 5 bytes in a folder of 35 store only 10 and 20.
    w.byte(0x09);
    for (const auto& f : folders)
      for (std::size_t i = 0; i + 1 < f.substreams.size(); ++i) w.number(f.substreams[i]);
    w.byte(0x00);
  }
  w.byte(0x00);
}

}  // namespace

ByteVec to_bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }

std::string xml_like_text(std::size_t bytes, std::uint64_t seed) {
  static const char* words[] = {"input", "output", "graph", "preset", "gui", "slider", "color", "normal", "height",
                                "roughness", "metallic", "label", "group", "identifier", "default", "widget",
                                "channel", "usage", "value", "step", "angle", "combobox", "item", "text"};
  std::string s;
  s.reserve(bytes + 256);
  std::uint64_t x = seed;
  while (s.size() < bytes) {
    // One draw feeds the whole element, with shifts picking different parts of it for the words
    // and numbers.
    const std::uint64_t r = splitmix(x);
    const char* tag = words[r % 24];
    const char* attr = words[(r >> 8) % 24];
    s += "<";
    s += tag;
    s += " ";
    s += attr;
    s += "=\"";
    s += words[(r >> 16) % 24];
    s += "_";
    s += std::to_string((r >> 24) % 10000000);
    s += "\" v=\"";
    s += std::to_string((r >> 40) % 1000);
    s += ".";
    s += std::to_string((r >> 50) % 100);
    s += "\"/>\n";
  }
  // The loop stops after a whole element, so this cut gives the exact length and may leave the
  // last tag incomplete.
  s.resize(bytes);
  return s;
}

std::string repetitive_xml(std::size_t bytes) {
  const std::string record =
      "<input identifier=\"roughness\" type=\"0\" default=\"0.5\"><inputgui widget=\"slider\" label=\"Roughness\" "
      "group=\"Surface\"><guislider min=\"0\" max=\"1\" step=\"0.01\"/></inputgui></input>\n";
  std::string s;
  s.reserve(bytes + record.size());
  while (s.size() < bytes) s += record;
  s.resize(bytes);
  return s;
}

std::string random_bytes(std::size_t bytes, std::uint64_t seed) {
  std::string s(bytes, '\0');
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < bytes; i += 8) {
    const std::uint64_t r = splitmix(x);
    // Each draw supplies eight bytes, lowest first; the second bound trims the last draw, so a
    // length of 10 takes only two bytes from it.
    for (std::size_t k = 0; k < 8 && i + k < bytes; ++k) s[i + k] = char(r >> (8 * k));
  }
  return s;
}

// Packs the three values into one number: lc 3, lp 0 and pb 2 give (2 * 5 + 0) * 9 + 3 = 93, or
// 0x5D.
std::uint8_t lzma_props_byte(int lc, int lp, int pb) { return std::uint8_t((pb * 5 + lp) * 9 + lc); }

ByteVec lzma_encode(std::string_view data, std::uint32_t preset, int lc, int lp, int pb) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, preset);
  // The overrides must follow the preset call, which fills in the whole options struct.
  opt.lc = std::uint32_t(lc);
  opt.lp = std::uint32_t(lp);
  opt.pb = std::uint32_t(pb);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  return encode(data, filters);
}

ByteVec lzma2_encode(std::string_view data, std::uint32_t preset) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, preset);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  return encode(data, filters);
}

std::optional<ByteVec> liblzma_decode_lzma(std::uint8_t props, const ByteVec& in, std::size_t max_out) {
  lzma_options_lzma opt{};
  // A raw stream does not state its dictionary size, so 1 GiB is given, more than any liblzma
  // preset uses.
  opt.dict_size = 1u << 30;
  // Undoes lzma_props_byte: 93 gives lc 93 % 9 = 3, lp 10 % 5 = 0 and pb 93 / 45 = 2.
  opt.lc = props % 9;
  opt.lp = (props / 9) % 5;
  opt.pb = props / 45;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  return decode(in, filters, max_out);
}

std::optional<ByteVec> liblzma_decode_lzma2(const ByteVec& in, std::size_t max_out) {
  // LZMA2 chunks carry lc, lp and pb themselves, so only the dictionary size is set.
  lzma_options_lzma opt{};
  opt.dict_size = 1u << 30;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  return decode(in, filters, max_out);
}

ByteWriter& ByteWriter::byte(std::uint8_t v) {
  b.push_back(v);
  return *this;
}

// The leading one bits of the first byte count the bytes that follow, lowest first, and its
// remaining bits hold the top of the value. 300 does not fit in 7 bits but fits in 14, so it
// becomes 81 2C. From 2^56 up, the first byte is FF and eight bytes follow.
ByteWriter& ByteWriter::number(std::uint64_t v) {
  std::uint8_t first = 0, mask = 0x80;
  int i = 0;
  for (; i < 8; ++i) {
    if (v < (std::uint64_t(1) << (7 * (i + 1)))) {
      first |= std::uint8_t(v >> (8 * i));
      break;
    }
    first |= mask;
    mask >>= 1;
  }
  b.push_back(first);
  for (int k = 0; k < i; ++k) b.push_back(std::uint8_t(v >> (8 * k)));
  return *this;
}

ByteWriter& ByteWriter::bytes(const ByteVec& v) {
  b.insert(b.end(), v.begin(), v.end());
  return *this;
}

ByteVec assemble_7z(const ByteVec& packed_area, const ByteVec& header) {
  ByteVec out = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04};
  out.resize(32, 0);
  // The header offset counts from the end of the 32-byte start block, so it equals the size of the
  // packed area.
  const std::uint64_t off = packed_area.size(), size = header.size();
  for (int i = 0; i < 8; ++i) {
    out[12 + i] = std::uint8_t(off >> (8 * i));
    out[20 + i] = std::uint8_t(size >> (8 * i));
  }
  out.insert(out.end(), packed_area.begin(), packed_area.end());
  out.insert(out.end(), header.begin(), header.end());
  return out;
}

Archive pack_files(const std::vector<File>& files, Method method, bool solid) {
  Archive a;
  std::string solid_data;
  Folder solid_folder;
  for (const auto& f : files) {
    a.names.push_back(f.name);
    a.empty.push_back(!f.data.has_value());
    // Only nullopt means no stream; a present but zero-length string still gets a substream of
    // size 0.
    if (!f.data) continue;
    if (solid) {
      solid_data += *f.data;
      solid_folder.substreams.push_back(f.data->size());
    } else {
      Folder one;
      one.coder_id = coder_id_for(method);
      one.props = props_for(method);
      one.packed = pack(method, *f.data);
      one.unpack_size = f.data->size();
      one.substreams = {f.data->size()};
      a.folders.push_back(std::move(one));
    }
  }
  // When no file has data no folder is added, and archive_bytes then omits the streams section.
  if (solid && !solid_folder.substreams.empty()) {
    solid_folder.coder_id = coder_id_for(method);
    solid_folder.props = props_for(method);
    solid_folder.packed = pack(method, solid_data);
    solid_folder.unpack_size = solid_data.size();
    a.folders.push_back(std::move(solid_folder));
  }
  return a;
}

ByteVec archive_bytes(const Archive& a) {
  ByteVec area;
  for (const auto& f : a.folders) area.insert(area.end(), f.packed.begin(), f.packed.end());
  ByteWriter h;
  h.byte(0x01);
  if (!a.folders.empty()) {
    h.byte(0x04);
    streams_info(h, a.folders, 0, true);
  }
  h.byte(0x05).number(a.names.size());
  bool any_empty = false;
  for (bool e : a.empty) any_empty |= e;
  if (any_empty) {
    // One bit per file, highest bit first: with files 0 and 9 empty the bytes are 80 40.
    ByteVec bits((a.names.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < a.names.size(); ++i)
      if (i < a.empty.size() && a.empty[i]) bits[i / 8] |= std::uint8_t(0x80 >> (i % 8));
    h.byte(0x0E).number(bits.size()).bytes(bits);
  }
  // The external flag is the first byte of the names property and counts towards its size.
  ByteVec names = {a.names_external};
  for (const auto& n : a.names) put_utf16(names, n);
  h.byte(0x11).number(names.size()).bytes(names);
  h.byte(0x00).byte(0x00);

  ByteVec header = std::move(h.b);
  // Each pass compresses the current header, appends it to the packed area and replaces it with a
  // short record saying where it lies. With two layers, a reader unpacks the second record to find
  // the first, then the real header.
  for (int layer = 0; layer < a.header_layers; ++layer) {
    Folder f;
    f.coder_id = coder_id_for(Method::lzma);
    f.props = props_for(Method::lzma);
    f.packed = lzma_encode(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
    f.unpack_size = header.size();
    // Taken before the append, so that it points at the start of this layer's stream, behind the
    // file data and earlier layers.
    const std::uint64_t pack_pos = area.size();
    area.insert(area.end(), f.packed.begin(), f.packed.end());
    ByteWriter w;
    w.byte(0x17);
    streams_info(w, {f}, pack_pos, false);
    header = std::move(w.b);
  }
  return assemble_7z(area, header);
}

void write_file(const std::filesystem::path& p, const ByteVec& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace tovel::sbsar::fixtures
