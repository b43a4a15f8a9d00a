// Rewrites a settings store forever with growing content; the test kills it.
#include <string>

#include "tovel/stores/settings_store.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tovel::SettingsStore store{argv[1], {}};
  for (unsigned long i = 0;; ++i) {
    store.value.launchAtLogin = i % 2 == 0;
    store.value.serverUrl = "http://server-" + std::to_string(i) + ".example:8787/" + std::string(i % 4096, 'x');
    if (!tovel::save_settings(store)) return 1;
  }
}
