// The network gate: while the company VPN is on, the page proves that its
// own traffic passes the local gateway by fetching the gateway's probe host,
// a name that never resolves and that only the gateway answers. Until that
// proof fails nothing is held back; once it fails, every team-server request
// is refused (server-client reads `vpnState`).
import { cell, vpnState, type VpnState } from "./cells";
import { api } from "./engine-api";
import { hasEngine } from "./engine";

export const probeUrl = "http://gateway-probe.tovel.invalid/";
export const probeMillis = 4000;
export const blockedText =
  "Blocked for safety: the app couldn't confirm its window traffic is protected by the company VPN. Restart the app.";

interface NetStatusLike {
  active?: unknown;
  enabled?: unknown;
  status?: { state?: unknown } | null;
}

// The gate's values for one status; `probe` is the proof's outcome so far
// (null while none was tried).
export function gateFor(status: unknown, probe: boolean | null): VpnState {
  const s = (status && typeof status === "object" ? status : {}) as NetStatusLike;
  const vpnOn = s.active === true && s.enabled === true;
  return {
    vpnOn,
    connected: vpnOn && s.status?.state === "connected",
    blockedReason: vpnOn && probe === false ? blockedText : null,
  };
}

export async function probeGateway(fetcher: typeof fetch = fetch): Promise<boolean> {
  try {
    const res = await fetcher(probeUrl, { cache: "no-store", signal: AbortSignal.timeout(probeMillis) });
    return res.status === 204;
  } catch {
    return false;
  }
}

// The last network view the back end gave (from `net_status`, its
// "net-status" events, or a command's answer) and whether the page's own
// traffic was proven to pass the gateway (null while not tried).
export const netView = cell<unknown>(null);
export const gatewayProof = cell<boolean | null>(null);

let started = false;
let probeFn: () => Promise<boolean> = () => probeGateway();
let probing: Promise<void> | null = null;

// Takes a network view as the shell's state; the settings surface hands in
// the views its commands answer.
export function applyNetView(status: unknown) {
  netView.set(status);
  const next = gateFor(status, gatewayProof.get());
  vpnState.set(next);
  if (started && next.vpnOn && gatewayProof.get() === null && !probing) {
    probing = probeFn().then((ok) => {
      gatewayProof.set(ok);
      probing = null;
      vpnState.set(gateFor(netView.get(), ok));
    });
  }
}

export function startNetGate(probe: () => Promise<boolean> = () => probeGateway()) {
  if (started || !hasEngine()) return;
  started = true;
  probeFn = probe;
  void api.net.onStatus(applyNetView).catch(() => {});
  void api.net.status().then(applyNetView, () => {});
}
