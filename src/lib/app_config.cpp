/*
 * Serves the values fixed at build time as constants that are created on first use and then
 * shared. C++ makes that first use safe between threads, and the returned references stay valid
 * until static objects are destroyed at exit.
 */
#include "app_config.h"

#include "app_config_values.h"

namespace tovel {

const AppConfig& app_config() {
  // The values are matched to the fields of AppConfig by position. Nearly all are text, so two
  // swapped lines would still compile; keep the order of the struct.
  static const AppConfig c{
      "Tovel",
      kEngineApiVersion,
      TOVEL_CFG_DEFAULT_SERVER_URL,
      "/v1/app-update/latest.json",
      "appUpdateProgress",
      "engine-event",
      TOVEL_CFG_CLOUD_URL,
      TOVEL_CFG_CLOUD_PUBLISHABLE_KEY,
      TOVEL_CFG_CLOUD_SIGNUP_URL,
      TOVEL_CFG_CHIP_SIGNING_PUBKEY,
      "/storage/v1/object/public/chips/",
      "",
      "/storage/v1/object/public/downloads/Tovel-latest.dmg",
  };
  return c;
}

const std::string& app_version() {
  static const std::string v = TOVEL_CFG_APP_VERSION;
  return v;
}

const std::string& updater_public_key() {
  static const std::string k = TOVEL_CFG_UPDATER_PUBKEY;
  return k;
}

const std::string& app_identifier() {
  static const std::string id = TOVEL_CFG_IDENTIFIER;
  return id;
}

Json to_json(const AppConfig& c) {
  // The keys are written out by hand, so a new field reaches the JSON only when a line is added
  // here.
  Json j = Json::object();
  j["productName"] = c.productName;
  j["engineApiVersion"] = c.engineApiVersion;
  j["defaultServerUrl"] = c.defaultServerUrl;
  j["appUpdateFeedPath"] = c.appUpdateFeedPath;
  j["appUpdateProgressEvent"] = c.appUpdateProgressEvent;
  j["engineEventName"] = c.engineEventName;
  j["cloudUrl"] = c.cloudUrl;
  j["cloudPublishableKey"] = c.cloudPublishableKey;
  j["cloudSignupUrl"] = c.cloudSignupUrl;
  j["chipSigningPubkey"] = c.chipSigningPubkey;
  j["cloudChipFilesPath"] = c.cloudChipFilesPath;
  j["desktopDownloadWindowsPath"] = c.desktopDownloadWindowsPath;
  j["desktopDownloadMacPath"] = c.desktopDownloadMacPath;
  return j;
}

}  // namespace tovel
