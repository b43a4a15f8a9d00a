#pragma once
// The product configuration built into the program.
#include <string>

#include "tovel/core/json.h"

namespace tovel {

inline constexpr const char* kEngineApiVersion = "0.28.0";

struct AppConfig {
  std::string productName;
  std::string engineApiVersion;
  std::string defaultServerUrl;
  std::string appUpdateFeedPath;
  std::string appUpdateProgressEvent;
  std::string engineEventName;
  std::string cloudUrl;
  std::string cloudPublishableKey;
  std::string cloudSignupUrl;
  std::string chipSigningPubkey;
  std::string cloudChipFilesPath;
  std::string desktopDownloadWindowsPath;
  std::string desktopDownloadMacPath;
};

const AppConfig& app_config();
// The application's version (one build setting, taken from the web
// package's version) and the updater's public key.
const std::string& app_version();
const std::string& updater_public_key();
// The reverse-domain application identifier.
const std::string& app_identifier();
Json to_json(const AppConfig& c);

}  // namespace tovel
