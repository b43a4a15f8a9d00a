/*
 * Registers the process-wide services with the App. The key store goes first, so that a later
 * install function asking app_key_store gets this one and does not cause a second to be opened.
 */
#include "startup.h"
#include "agent_mcp/agent_state.h"
#include "app_config.h"
#include "ingest/job_table.h"
#include "cloud/agent_link.h"
#include "knowledge/knowledge_commands.h"
#include "artist_vault/vault_commands.h"
#include "plugins/plugins_app.h"
#include "shell/shell_services.h"
#include "tovel/keystore/key_store.h"

namespace tovel {

void install_app_services(App& app) {
  app.manage<KeyStore>(open_system_key_store(app_identifier()));
  install_shell_services(app);
  install_plugin_services(app);
  install_knowledge_services(app);
  install_agent_mcp_services(app);
  install_cloud_services(app);
  install_vault_services(app);
  ingest::install_ingest_services(app);
}

}  // namespace tovel
