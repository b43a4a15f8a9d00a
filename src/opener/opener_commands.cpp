#include "opener_commands.h"

#include "opener.h"
#include "tovel/stores/store_io.h"

namespace tovel {

void register_opener_commands(CommandTable& t) {
  t.add("open_path", CommandKind::Blocking, [](Call& call) -> Reply {
    auto path = call.arg<std::string>("path");
    if (!path) return std::unexpected(path.error());
    if (auto r = open_with_os(call.app(), *path); !r) return reject(r.error());
    return Json(nullptr);
  });
  t.add("reveal_in_dir", CommandKind::Blocking, [](Call& call) -> Reply {
    auto path = call.arg<std::string>("path");
    if (!path) return std::unexpected(path.error());
    if (auto r = reveal_path(call.app(), *path); !r) return reject(r.error());
    return Json(nullptr);
  });
  t.add("data_folder", CommandKind::Async, [](Call&) -> Reply { return Json(data_dir().string()); });
}

}  // namespace tovel
