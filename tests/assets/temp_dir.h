#pragma once
#include "../support/temp_dir.h"

namespace tovel::assets::testing {

// The asset tests' folders carry their own prefix.
class TempDir : public tovel::testing::TempDir {
 public:
  TempDir() : tovel::testing::TempDir("tovel-assets-") {}
};

}  // namespace tovel::assets::testing
