// The AI assistant client of the cloud: the company's assistant settings
// and, for admins, its connections and audit; for everyone, the assistants
// connected to their own account (no company argument).
import { cloud, orgRpc } from "./cloud";

export const agentCloud = {
  settings: () => orgRpc("agent_settings"),
  setSettings: (enabled: boolean, writesEnabled: boolean) =>
    orgRpc("agent_settings_set", { p_enabled: enabled, p_writes_enabled: writesEnabled }),
  connections: () => orgRpc("agent_connections_list"),
  disconnect: (user: string, client: string) => orgRpc("agent_connection_revoke", { p_user: user, p_client: client }),
  audit: (limit = 100) => orgRpc("agent_audit_list", { p_limit: limit }),
  myApps: () => cloud.rpc("agent_my_apps", {}),
  revokeMine: (client: string) => cloud.rpc("agent_my_app_revoke", { p_client: client }),
};
