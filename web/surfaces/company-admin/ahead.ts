// The person is about to open Company Admin (they point at the way in): the
// roster its first section shows is asked for now, when they may see it.
// A module of its own, small, so the reads go out before the view's code
// has arrived.
import { passesAdminGate } from "../../sdk/chips";
import { isCloudMode, isLoggedIn } from "../../shell/server-client";
import { loadRosterAhead } from "./data";

export function aheadOfOpening() {
  const cloud = isCloudMode();
  if ((isLoggedIn() || cloud) && passesAdminGate()) loadRosterAhead(cloud ? "cloud" : "server");
}
