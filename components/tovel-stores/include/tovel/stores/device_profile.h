#pragma once
// "device-profile.json": the description of the machine the application runs on.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovel/stores/store_io.h"

namespace tovel {

struct CpuInfo {
  std::string name;
  std::optional<std::uint64_t> coresPhysical;
  std::optional<std::uint64_t> coresLogical;
  friend bool operator==(const CpuInfo&, const CpuInfo&) = default;
};

enum class GpuVendor { Nvidia, Amd, Intel, Other };

struct GpuInfo {
  std::string name;
  GpuVendor vendor = GpuVendor::Other;
  std::optional<std::string> driverVersion;
  bool isReal = false;
  std::optional<std::uint64_t> vramBytes;
  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

struct MemoryModule {
  std::uint64_t capacityBytes = 0;
  std::optional<std::uint64_t> speedMhz;
  std::optional<std::string> manufacturer;
  friend bool operator==(const MemoryModule&, const MemoryModule&) = default;
};

struct MemoryInfo {
  std::uint64_t totalBytes = 0;
  std::vector<MemoryModule> modules;
  friend bool operator==(const MemoryInfo&, const MemoryInfo&) = default;
};

struct BoardInfo {
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> biosVersion;
  friend bool operator==(const BoardInfo&, const BoardInfo&) = default;
};

enum class NetKind { Wifi, Ethernet, Other };

struct NetAdapter {
  std::string name;
  NetKind kind = NetKind::Other;
  std::optional<std::string> mac;
  friend bool operator==(const NetAdapter&, const NetAdapter&) = default;
};

struct DeviceProfile {
  std::uint64_t capturedAt = 0;
  std::string os;
  std::optional<std::string> hostname;
  std::optional<CpuInfo> cpu;
  std::optional<MemoryInfo> memory;
  std::vector<GpuInfo> gpus;
  std::optional<BoardInfo> motherboard;
  std::vector<NetAdapter> network;
  std::optional<std::string> cudaVersion;
  friend bool operator==(const DeviceProfile&, const DeviceProfile&) = default;
};

std::expected<DeviceProfile, std::string> device_profile_from_json(const Json& v);
Json device_profile_json(const DeviceProfile& p);
// The compact reply form (same keys and omission rules as the file).
std::string device_profile_to_json(const DeviceProfile& p);

// The held profile and the file it belongs to; guarded by the owner's lock.
struct DeviceProfileStore {
  fs::path path;
  std::optional<DeviceProfile> profile;
};

DeviceProfileStore load_device_profile(const fs::path& path);
// Replaces the held profile, then writes the file.
std::expected<void, StoreError> save_device_profile(DeviceProfileStore& store, DeviceProfile next);

// A profile with only the capture time and the operating system.
DeviceProfile empty_device_profile(std::uint64_t captured_at);
// What this machine tells about itself (platform file), stamped with `captured_at`.
DeviceProfile capture_device_profile(std::uint64_t captured_at);

}  // namespace tovel
