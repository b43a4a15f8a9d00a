// The device profile as a Linux machine describes itself in /proc and /sys.
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "tovel/core/text.h"
#include "tovel/stores/device_profile.h"

namespace tovel {

namespace {

// A missing file, an empty first line and unusable text all give nullopt, so callers need no
// separate handling for each. Trimming also removes the padding that would defeat exact
// comparisons such as those on vendor ids.
std::optional<std::string> read_first_line(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::string t(trim_unicode_ws(line));
  // Firmware strings are not always text; keep only what is printable UTF-8.
  if (t.empty() || !is_valid_utf8(t)) return std::nullopt;
  return t;
}

// gethostname may leave a truncated name unterminated; the zeroed buffer and the byte held back
// keep it terminated.
std::optional<std::string> hostname() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  std::string h(buf);
  if (!is_valid_utf8(h)) return std::nullopt;
  return h;
}

// Logical processors are counted by their "processor" lines, physical cores as distinct pairs of
// physical id and core id, because core ids repeat from one socket to the next. Two sockets of 4
// cores with 2 threads each give 16 logical and 8 physical.
std::optional<CpuInfo> cpu() {
  std::ifstream in("/proc/cpuinfo");
  if (!in) return std::nullopt;
  std::string line, name;
  std::uint64_t logical = 0;
  std::set<std::pair<std::string, std::string>> cores;
  std::string phys_id, core_id;
  auto value = [](const std::string& l) {
    auto c = l.find(':');
    return c == std::string::npos ? std::string() : std::string(trim_unicode_ws(std::string_view(l).substr(c + 1)));
  };
  // Ends one processor's block. Clearing both ids keeps them from leaking into a following block
  // that lacks them.
  auto flush = [&] {
    if (!core_id.empty()) cores.emplace(phys_id, core_id);
    phys_id.clear();
    core_id.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    if (line.starts_with("processor")) ++logical;
    else if (line.starts_with("model name") && name.empty()) name = value(line);
    else if (line.starts_with("physical id")) phys_id = value(line);
    else if (line.starts_with("core id")) core_id = value(line);
  }
  // Covers a last block without a blank line after it; otherwise core_id is already empty and this
  // adds nothing.
  flush();
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  CpuInfo c{name, std::nullopt, std::nullopt};
  // A count that was not found stays unset instead of being reported as 0.
  if (logical > 0) c.coresLogical = logical;
  if (!cores.empty()) c.coresPhysical = cores.size();
  return c;
}

// Reads key, number and unit as triples, which holds because MemTotal comes first, before the
// lines that have no unit. The value is in units of 1024 bytes: 16384000 becomes 16777216000.
std::optional<MemoryInfo> memory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit) {
    if (key == "MemTotal:") return MemoryInfo{kb * 1024, {}};
  }
  return std::nullopt;
}

std::vector<GpuInfo> gpus() {
  std::vector<GpuInfo> out;
  std::error_code ec;
  // With ec, a missing directory gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator("/sys/class/drm", ec)) {
    std::string n = e.path().filename().string();
    // card0, card1 ... (not the connector entries such as card0-HDMI-A-1).
    if (!n.starts_with("card") || n.find('-') != std::string::npos) continue;
    fs::path dev = e.path() / "device";
    auto vendor_id = read_first_line(dev / "vendor");
    if (!vendor_id) continue;
    GpuInfo g;
    if (*vendor_id == "0x10de") g.vendor = GpuVendor::Nvidia;
    else if (*vendor_id == "0x1002" || *vendor_id == "0x1022") g.vendor = GpuVendor::Amd;
    else if (*vendor_id == "0x8086") g.vendor = GpuVendor::Intel;
    // Virtual adapters (virtio, QXL, VMware, Bochs) are not real graphics hardware.
    g.isReal = g.vendor != GpuVendor::Other;
    auto device_id = read_first_line(dev / "device").value_or("?");
    std::string driver;
    std::error_code lec;
    // The driver link's last component is the driver's name. With amdgpu bound the name reads like
    // "amdgpu 0x1002:0x73bf"; with no driver it starts with "GPU".
    fs::path drv = fs::read_symlink(dev / "driver", lec);
    if (!lec) driver = drv.filename().string();
    g.name = (driver.empty() ? std::string("GPU") : driver) + " " + *vendor_id + ":" + device_id;
    if (auto ver = read_first_line(dev / "driver" / "module" / "version")) g.driverVersion = *ver;
    if (auto vram = read_first_line(dev / "mem_info_vram_total")) {
      // stoull throws on text that is no number or does not fit; the size then stays unset and the
      // card is still listed.
      try {
        g.vramBytes = std::stoull(*vram);
      } catch (...) {
      }
    }
    out.push_back(std::move(g));
  }
  return out;
}

std::optional<BoardInfo> board() {
  fs::path dmi = "/sys/class/dmi/id";
  BoardInfo b{read_first_line(dmi / "board_vendor"), read_first_line(dmi / "board_name"),
              read_first_line(dmi / "bios_version")};
  if (!b.manufacturer && !b.product && !b.biosVersion) return std::nullopt;
  return b;
}

std::vector<NetAdapter> network() {
  std::vector<NetAdapter> out;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator("/sys/class/net", ec)) entries.push_back(e.path());
  // Directory order is unspecified; sorting keeps the adapters in the same order from one capture
  // to the next.
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    std::string name = p.filename().string();
    if (name == "lo" || !is_valid_utf8(name)) continue;
    NetAdapter a;
    a.name = name;
    std::error_code e1, e2;
    bool has_device = fs::exists(p / "device", e1);
    // Wi-Fi is tested first because wireless interfaces also report type 1. Requiring a device
    // entry keeps bridges and other virtual interfaces of type 1 out of Ethernet.
    if (fs::exists(p / "wireless", e2) || fs::exists(p / "phy80211")) a.kind = NetKind::Wifi;
    else if (has_device && read_first_line(p / "type").value_or("") == "1") a.kind = NetKind::Ethernet;
    else a.kind = NetKind::Other;
    if (auto mac = read_first_line(p / "address"); mac && *mac != "00:00:00:00:00:00") a.mac = *mac;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

DeviceProfile empty_device_profile(std::uint64_t captured_at) {
  DeviceProfile p;
  p.capturedAt = captured_at;
  p.os = "linux";
  return p;
}

// The probes are independent: one that finds nothing leaves its own field empty and the others
// still run.
DeviceProfile capture_device_profile(std::uint64_t captured_at) {
  DeviceProfile p = empty_device_profile(captured_at);
  p.hostname = hostname();
  p.cpu = cpu();
  p.memory = memory();
  p.gpus = gpus();
  p.motherboard = board();
  p.network = network();
  return p;
}

}  // namespace tovel
