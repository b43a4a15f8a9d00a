/*
 * Converts a device profile to and from JSON and loads and saves it as a store file. Reading
 * descends from device_profile_from_json through one reader per nested record, and the first error
 * ends the whole parse with its text, so no half-filled profile comes back. Writing goes through
 * device_profile_json for both the compact text and the saved file, so the two carry the same
 * keys. The name tables and key spellings of the two directions have to agree, or a saved profile
 * no longer loads.
 */
#include "tovel/stores/device_profile.h"

#include "tovel/stores/record_reader.h"

namespace tovel {

namespace {

// The match is exact and case-sensitive: "nvidia" is accepted, "NVIDIA" is an error. An unknown
// word is refused rather than mapped to Other, which has its own spelling.
std::expected<GpuVendor, std::string> vendor_from(const Json& v) {
  TOVEL_TRY(s, read_string(v));
  if (s == "nvidia") return GpuVendor::Nvidia;
  if (s == "amd") return GpuVendor::Amd;
  if (s == "intel") return GpuVendor::Intel;
  if (s == "other") return GpuVendor::Other;
  return std::unexpected("unknown variant `" + s + "`, expected one of `nvidia`, `amd`, `intel`, `other`");
}

// Has to yield exactly the words vendor_from accepts. A new vendor needs a line in both functions
// and in the error text there.
const char* vendor_name(GpuVendor v) {
  switch (v) {
    case GpuVendor::Nvidia: return "nvidia";
    case GpuVendor::Amd: return "amd";
    case GpuVendor::Intel: return "intel";
    case GpuVendor::Other: return "other";
  }
  // Reached only by a value outside the enumerators; it still gives a word that vendor_from can
  // read.
  return "other";
}

// Works like vendor_from: exact words only, and an unlisted kind fails the adapter and with it the
// profile.
std::expected<NetKind, std::string> kind_from(const Json& v) {
  TOVEL_TRY(s, read_string(v));
  if (s == "wifi") return NetKind::Wifi;
  if (s == "ethernet") return NetKind::Ethernet;
  if (s == "other") return NetKind::Other;
  return std::unexpected("unknown variant `" + s + "`, expected one of `wifi`, `ethernet`, `other`");
}

// The inverse of kind_from, so a kind added to one has to be added to the other.
const char* kind_name(NetKind k) {
  switch (k) {
    case NetKind::Wifi: return "wifi";
    case NetKind::Ethernet: return "ethernet";
    case NetKind::Other: return "other";
  }
  return "other";
}

// Reads an array through read_one, keeping its order. A missing key gives an empty list, which is
// what the writer relies on when it leaves empty lists out. A value that is present but no array
// is an error, and one bad element fails the whole list instead of being dropped.
template <class T, class F>
std::expected<std::vector<T>, std::string> list_of(const RecordReader& r, std::string_view key, F read_one) {
  std::vector<T> out;
  const Json* v = r.find(key);
  if (!v) return out;
  if (!v->is_array()) return std::unexpected(invalid_type(*v, "a sequence"));
  for (const auto& e : *v) {
    auto one = read_one(e);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

std::expected<CpuInfo, std::string> cpu_from(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "CpuInfo"));
  TOVEL_TRY(name, r.req_string("name"));
  TOVEL_TRY(phys, r.opt_u64("coresPhysical"));
  TOVEL_TRY(logi, r.opt_u64("coresLogical"));
  return CpuInfo{std::move(name), phys, logi};
}

// vendor is required but is no plain string field, so it is looked up by hand and its absence
// reported here before vendor_from sees it.
std::expected<GpuInfo, std::string> gpu_from(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "GpuInfo"));
  TOVEL_TRY(name, r.req_string("name"));
  const Json* vj = r.find("vendor");
  if (!vj) return std::unexpected(missing_field("vendor"));
  TOVEL_TRY(vendor, vendor_from(*vj));
  TOVEL_TRY(driver, r.opt_string("driverVersion"));
  TOVEL_TRY(real, r.req_bool("isReal"));
  TOVEL_TRY(vram, r.opt_u64("vramBytes"));
  return GpuInfo{std::move(name), vendor, std::move(driver), real, vram};
}

std::expected<MemoryModule, std::string> module_from(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "MemoryModule"));
  TOVEL_TRY(cap, r.req_u64("capacityBytes"));
  TOVEL_TRY(speed, r.opt_u64("speedMhz"));
  TOVEL_TRY(maker, r.opt_string("manufacturer"));
  return MemoryModule{cap, speed, std::move(maker)};
}

// Only the total is required; without "modules" the list is empty, as it is for a profile captured
// from /proc/meminfo.
std::expected<MemoryInfo, std::string> memory_from(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "MemoryInfo"));
  TOVEL_TRY(total, r.req_u64("totalBytes"));
  TOVEL_TRY(mods, list_of<MemoryModule>(r, "modules", module_from));
  return MemoryInfo{total, std::move(mods)};
}

std::expected<BoardInfo, std::string> board_from(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "BoardInfo"));
  TOVEL_TRY(maker, r.opt_string("manufacturer"));
  TOVEL_TRY(product, r.opt_string("product"));
  TOVEL_TRY(bios, r.opt_string("biosVersion"));
  return BoardInfo{std::move(maker), std::move(product), std::move(bios)};
}

// kind is required and handled as vendor is in gpu_from; the mac may be absent.
std::expected<NetAdapter, std::string> net_from(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "NetAdapter"));
  TOVEL_TRY(name, r.req_string("name"));
  const Json* kj = r.find("kind");
  if (!kj) return std::unexpected(missing_field("kind"));
  TOVEL_TRY(kind, kind_from(*kj));
  TOVEL_TRY(mac, r.opt_string("mac"));
  return NetAdapter{std::move(name), kind, std::move(mac)};
}

// Keeps the key in the output with a null value when nothing is known. It serves the fields of
// cpu, memory modules and motherboard; the other optional fields are left out instead, so the
// choice decides which keys a reader of the JSON sees.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// Only capturedAt and os are required at this level. Fields are read in a fixed order, so a
// document with several faults reports the first in that order.
std::expected<DeviceProfile, std::string> device_profile_from_json(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "DeviceProfile"));
  DeviceProfile p;
  TOVEL_TRY(at, r.req_u64("capturedAt"));
  TOVEL_TRY(os, r.req_string("os"));
  TOVEL_TRY(host, r.opt_string("hostname"));
  p.capturedAt = at;
  p.os = std::move(os);
  p.hostname = std::move(host);
  // A missing or null cpu leaves the field unset, but an object that is present and malformed
  // fails the whole profile. memory and motherboard follow the same rule.
  if (const Json* c = r.find("cpu"); c && !c->is_null()) {
    TOVEL_TRY(cpu, cpu_from(*c));
    p.cpu = std::move(cpu);
  }
  if (const Json* m = r.find("memory"); m && !m->is_null()) {
    TOVEL_TRY(mem, memory_from(*m));
    p.memory = std::move(mem);
  }
  TOVEL_TRY(gpus, list_of<GpuInfo>(r, "gpus", gpu_from));
  p.gpus = std::move(gpus);
  if (const Json* b = r.find("motherboard"); b && !b->is_null()) {
    TOVEL_TRY(board, board_from(*b));
    p.motherboard = std::move(board);
  }
  TOVEL_TRY(net, list_of<NetAdapter>(r, "network", net_from));
  p.network = std::move(net);
  TOVEL_TRY(cuda, r.opt_string("cudaVersion"));
  p.cudaVersion = std::move(cuda);
  return p;
}

// capturedAt and os are written every time, the rest only when there is something to say. A
// profile with no GPUs has no "gpus" key rather than an empty array, and list_of turns the missing
// key back into an empty list.
Json device_profile_json(const DeviceProfile& p) {
  Json j = Json::object();
  j["capturedAt"] = p.capturedAt;
  j["os"] = p.os;
  if (p.hostname) j["hostname"] = *p.hostname;
  if (p.cpu) {
    Json c = Json::object();
    c["name"] = p.cpu->name;
    c["coresPhysical"] = or_null(p.cpu->coresPhysical);
    c["coresLogical"] = or_null(p.cpu->coresLogical);
    j["cpu"] = std::move(c);
  }
  if (p.memory) {
    Json m = Json::object();
    m["totalBytes"] = p.memory->totalBytes;
    // The same omission one level down: a total without known modules is written as totalBytes
    // alone.
    if (!p.memory->modules.empty()) {
      Json mods = Json::array();
      for (const auto& mm : p.memory->modules) {
        Json e = Json::object();
        e["capacityBytes"] = mm.capacityBytes;
        e["speedMhz"] = or_null(mm.speedMhz);
        e["manufacturer"] = or_null(mm.manufacturer);
        mods.push_back(std::move(e));
      }
      m["modules"] = std::move(mods);
    }
    j["memory"] = std::move(m);
  }
  if (!p.gpus.empty()) {
    Json gs = Json::array();
    for (const auto& g : p.gpus) {
      Json e = Json::object();
      e["name"] = g.name;
      e["vendor"] = vendor_name(g.vendor);
      if (g.driverVersion) e["driverVersion"] = *g.driverVersion;
      e["isReal"] = g.isReal;
      if (g.vramBytes) e["vramBytes"] = *g.vramBytes;
      gs.push_back(std::move(e));
    }
    j["gpus"] = std::move(gs);
  }
  if (p.motherboard) {
    Json b = Json::object();
    b["manufacturer"] = or_null(p.motherboard->manufacturer);
    b["product"] = or_null(p.motherboard->product);
    b["biosVersion"] = or_null(p.motherboard->biosVersion);
    j["motherboard"] = std::move(b);
  }
  if (!p.network.empty()) {
    Json ns = Json::array();
    for (const auto& n : p.network) {
      Json e = Json::object();
      e["name"] = n.name;
      e["kind"] = kind_name(n.kind);
      if (n.mac) e["mac"] = *n.mac;
      ns.push_back(std::move(e));
    }
    j["network"] = std::move(ns);
  }
  if (p.cudaVersion) j["cudaVersion"] = *p.cudaVersion;
  return j;
}

// Should rendering fail after all, the result is the text "null", which is still valid JSON.
std::string device_profile_to_json(const DeviceProfile& p) {
  // Every text in a profile came from valid UTF-8 (the loader or the capture's
  // own sanitising), so the compact form cannot fail.
  return to_compact(device_profile_json(p)).value_or("null");
}

// Keeps the path beside the loaded profile so that save_device_profile writes back to the file it
// came from.
DeviceProfileStore load_device_profile(const fs::path& path) {
  return DeviceProfileStore{path, load_json_store<DeviceProfile>(path, device_profile_from_json)};
}

// The profile in memory is replaced before the write, so after a failed write the store holds the
// new profile while the caller gets the error. The JSON is built from store.profile because next
// has been moved from by then.
std::expected<void, StoreError> save_device_profile(DeviceProfileStore& store, DeviceProfile next) {
  store.profile = std::move(next);
  return write_json_store(store.path, device_profile_json(*store.profile));
}

}  // namespace tovel
