/*
 * Builds the one table that maps command names to bodies, by handing the same CommandTable to each
 * area's register function in turn. Names must be unique across all areas: add_entry aborts the
 * process when a name comes a second time, so a clash shows as soon as the table is built. The
 * table keeps its entries in an unordered map, so the order of these lines has no effect on how a
 * name is found.
 */
#include "handler.h"
#include "agent_mcp/lifecycle.h"
#include "artist_vault/vault_commands.h"
#include "caps/caps_commands.h"
#include "chip_caps/chip_caps_commands.h"
#include "caps_sched/chip_services.h"
#include "caps_tools/tools_commands.h"
#include "chips/chips.h"
#include "cloud/cloud_commands.h"
#include "plugins/plugins_app.h"
#include "shell_commands.h"
#include "dialogs/dialog_commands.h"
#include "ingest/ingest_commands.h"
#include "knowledge/knowledge_commands.h"
#include "local_data/local_data_commands.h"
#include "media/media_commands.h"
#include "opener/opener_commands.h"
#include "secrets/http_commands.h"
#include "secrets/secrets_commands.h"
#include "sessions/sessions.h"
#include "net/net_host.h"
#include "server_deploy/deploy_commands.h"
#include "substance/substance_commands.h"

namespace tovel {

std::shared_ptr<CommandTable> build_command_table() {
  auto t = std::make_shared<CommandTable>();
  // One line per area; each area's register function adds only the commands
  // whose bodies exist.
  register_shell_commands(*t);
  register_dialog_commands(*t);
  register_opener_commands(*t);
  register_local_data_commands(*t);
  register_session_commands(*t);
  register_plugins_commands(*t);
  register_caps_commands(*t);
  register_chip_caps_commands(*t);
  register_secrets_commands(*t);
  register_http_commands(*t);
  register_tools_commands(*t);
  register_chip_services_commands(*t);
  chips::register_chips_commands(*t);
  register_knowledge_commands(*t);
  register_agent_mcp_commands(*t);
  register_media_commands(*t);
  register_net_commands(*t);
  register_cloud_commands(*t);
  register_vault_commands(*t);
  register_server_deploy_commands(*t);
  register_substance_commands(*t);
  register_ingest_commands(*t);
  // Registration is complete before the table is handed out. CommandTable has no lock, so adding a
  // command while invoke looks up names on another thread would be a data race.
  return t;
}

}  // namespace tovel
