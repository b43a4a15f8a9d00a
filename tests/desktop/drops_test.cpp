// What a drop on a window tells its page: the local paths of the dropped
// URI list, and the event payload built from them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tovel/desktop/drops.h"

using tovel::desktop::drop_payload;
using tovel::desktop::dropped_paths;

TEST(DroppedPaths, KeepsLocalFilesOnlyDecodedAndInOrder) {
  const std::vector<std::string> uris = {
      "file:///home/ana/renders/shot%2001.exr",
      "# a comment line of the list",
      "https://example.com/picture.png",
      "file://localhost/tmp/caf%C3%A9.txt",
      "file://otherhost/share/x.png",
      "",
      "not a uri",
      "file:///srv/a%2Fb",  // an encoded slash cannot name a file
      "file:///tmp/plain.blend",
  };
  EXPECT_EQ(dropped_paths(uris),
            (std::vector<std::string>{"/home/ana/renders/shot 01.exr", "/tmp/café.txt", "/tmp/plain.blend"}));
  EXPECT_TRUE(dropped_paths({"https://a.test/x", "mailto:a@b.test"}).empty());
}

TEST(DroppedPaths, PayloadCarriesTypePathsAndPosition) {
  auto j = nlohmann::json::parse(drop_payload({"/tmp/a b.png", "/tmp/\"q\".txt"}, 12, 40.5));
  EXPECT_EQ(j["type"], "drop");
  EXPECT_EQ(j["paths"], nlohmann::json::array({"/tmp/a b.png", "/tmp/\"q\".txt"}));
  EXPECT_EQ(j["position"]["x"], 12);
  EXPECT_EQ(j["position"]["y"], 40.5);
  // A file name that is not UTF-8 still gives valid JSON.
  auto odd = nlohmann::json::parse(drop_payload({std::string("/tmp/\xff.bin")}, 0, 0));
  EXPECT_EQ(odd["paths"][0], "/tmp/\xEF\xBF\xBD.bin");
}
