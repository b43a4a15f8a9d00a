// Test seam: built as the fixed-name module /testing/shell.js, loaded by no
// product page. It re-exports the shell's own module instances so that a
// test page drives exactly what the product runs. Chips get the chip SDK,
// never this.
import { activeCompanyId } from "../shell/cells";

export { hasEngine, callEngine, onEngineEvent, EngineApiError } from "../shell/engine";
export { api } from "../shell/engine-api";
export { stores } from "../shell/engine-stores";
export { ServerHttpError, serverUrl, setServerUrl, isLoggedIn, signOut, onLogout } from "../shell/server-client";
export { currentFunctions, hasFunction, teamLeadScope, isLeadership } from "../shell/server-client";
export { server } from "../shell/cloud-adapters";
export { cloud, withRetry, orgRpc, restEnvelope } from "../shell/cloud";

export function setActiveCompany(orgId: string | null) {
  activeCompanyId.set(orgId);
}

export { cloudSession } from "../shell/session";
export { switchCompany } from "../shell/company-switch";
export { showNotice } from "../shell/notice";
export { openTarget } from "../sdk/navigation";
export { chipRegistry, enabledModules } from "../sdk/chip-registry";
export { uploadResumable, hashFile } from "../shell/transfers";
export { realtime, teamServerRealtime } from "../shell/realtime";
export { withStepUp, confirmStepUp } from "../shell/step-up";
export { deliverBlob } from "../shell/transfers";
export { streamUrl, saveOrOpen, download } from "../shell/cloud-files";
export { fileServerSignIn } from "../shell/server-client";
export { loadChips, loadErrors, setCompiledChips } from "../sdk/chips";
export { mountSurfaceGate, mountSettings } from "./surfaces";
export { mountGovForms, mountFilingsList, mountGovFormPage, mountFilledForm, mountCompanyDetails } from "./surfaces";
export { mountSystemSection, mountHelpContact } from "./surfaces";
export { mountStage } from "./surfaces";
export * as govForms from "../surfaces/gov-forms/procedures";
export * as govFill from "./gov-fill";
export { removeFromDevice } from "../shell/signed-out";
export { VaultLibrary } from "../src/chips/vault/library-client";
export { checkForUpdate } from "../surfaces/services/app-update";
export { updateState } from "../shell/app-update";
export { vpnState } from "../shell/cells";
export { installAll } from "../sdk/catalogue";
export { startAppearance, currentScale, appearance, refreshCompanyAppearance } from "../shell/appearance-store";
export { notificationState, add as addNotification } from "../sdk/notifications";
export const loadMinimalViewer = () => import("./minimal-viewer");
export { recentReports } from "../shell/diagnostics";
