/*
 * Checks that a device profile survives the way to JSON and back, that a file the reader can't
 * accept is moved aside, and how the machine id and user name are found. Loading gives a store
 * whose profile is empty on failure, with the reason on stderr. Saving takes the store and a new
 * profile, and a second load proves what reached the disk.
 */
#include "test_dir.h"
#include "tovel/stores/device_profile.h"
#include "tovel/stores/identity.h"

using namespace tovel;

class DeviceProfileStoreTest : public TempDataDir {};

TEST_F(DeviceProfileStoreTest, WritersFollowTheOmissionRules) {
  // The keys are out of order on purpose, because the writer has its own fixed order. Values
  // missing inside a section come back as null, while a section that is missing as a whole is left
  // out, as the last check on the empty profile shows.
  write(device_profile_path(), R"({
    "os": "linux", "capturedAt": 7,
    "memory": {"totalBytes": 1024, "modules": [{"capacityBytes": 512}]},
    "motherboard": {"product": "B650"},
    "network": [{"name": "eth0", "kind": "ethernet"}],
    "gpus": [{"name": "g", "vendor": "nvidia", "isReal": true}],
    "cpu": {"name": "c"}
  })");
  DeviceProfileStore s = load_device_profile(device_profile_path());
  ASSERT_TRUE(s.profile);
  EXPECT_EQ(device_profile_to_json(*s.profile),
            R"({"capturedAt":7,"os":"linux","cpu":{"name":"c","coresPhysical":null,"coresLogical":null},)"
            R"("memory":{"totalBytes":1024,"modules":[{"capacityBytes":512,"speedMhz":null,"manufacturer":null}]},)"
            R"("gpus":[{"name":"g","vendor":"nvidia","isReal":true}],)"
            R"("motherboard":{"manufacturer":null,"product":"B650","biosVersion":null},)"
            R"("network":[{"name":"eth0","kind":"ethernet"}]})");
}

TEST_F(DeviceProfileStoreTest, UnknownEnumerationTextsAndMissingKeysAreCorrupt) {
  // The enumeration texts are matched by case: nvidia loads in the test above and NVIDIA doesn't.
  // One bad value or a missing capturedAt costs the whole profile.
  for (const char* text : {R"({"capturedAt":1,"os":"linux","gpus":[{"name":"g","vendor":"NVIDIA","isReal":true}]})",
                           R"({"os":"linux"})", R"({"capturedAt":1,"os":"linux","network":[{"name":"w","kind":"wlan"}]})"}) {
    fs::remove(device_profile_path().string() + ".corrupt");
    write(device_profile_path(), text);
    // Capturing has to start before the load and end in the same round, since googletest allows
    // one stderr capture at a time.
    testing::internal::CaptureStderr();
    DeviceProfileStore s = load_device_profile(device_profile_path());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is corrupt"), std::string::npos) << text;
    EXPECT_FALSE(s.profile) << text;
    EXPECT_TRUE(fs::exists(device_profile_path().string() + ".corrupt")) << text;
  }
}

TEST_F(DeviceProfileStoreTest, CaptureDescribesThisMachineAndRoundTrips) {
  // The capture time is passed in, so it can be compared exactly; the hardware values depend on
  // the machine and are just checked for presence.
  DeviceProfile p = capture_device_profile(1234);
  EXPECT_EQ(p.capturedAt, 1234u);
  EXPECT_EQ(p.os, "linux");
  EXPECT_TRUE(p.cpu);
  EXPECT_TRUE(p.memory && p.memory->totalBytes > 0);
  DeviceProfileStore s{device_profile_path(), std::nullopt};
  ASSERT_TRUE(save_device_profile(s, p));
  DeviceProfileStore again = load_device_profile(device_profile_path());
  ASSERT_TRUE(again.profile);
  EXPECT_EQ(*again.profile, p);
  EXPECT_EQ(device_profile_to_json(empty_device_profile(5)), R"({"capturedAt":5,"os":"linux"})");
}

TEST_F(DeviceProfileStoreTest, IdentityHelpers) {
  std::string id = machine_id();
  EXPECT_TRUE(id.starts_with("linux:") || id.starts_with("fallback:")) << id;
  EXPECT_EQ(machine_id(), id);
  // USERNAME counts as set even when empty, so it has to be removed before USER is looked at.
  setenv("USERNAME", "", 1);
  EXPECT_EQ(user_name(), "");
  unsetenv("USERNAME");
  setenv("USER", "artist", 1);
  EXPECT_EQ(user_name(), "artist");
  unsetenv("USER");
  EXPECT_EQ(user_name(), "unknown");
}
