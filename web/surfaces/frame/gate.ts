// The shell's gate: splash, sign-in or hub, with the overlay above the hub,
// computed from the two sessions. Pure, so every case is a table row.

export type GateKind = "splash" | "login" | "hub";
export type GateOverlay = "none" | "companyPicker" | "companySetup" | "firstRun";
export interface Gate {
  kind: GateKind;
  overlay: GateOverlay;
  passwordOnly: boolean;
}

export interface GateInputs {
  suppressed: boolean;
  nasAuthed: boolean;
  mustChangePw: boolean;
  onboarded: boolean;
  cloudStatus: "unknown" | "signedIn" | "signedOut";
  companyCount: number | null; // null while the list is not loaded
  companyActive: boolean;
  activeRole: string | null;
  setupCompleted: boolean;
  setupDeferred: boolean;
  setupReopened: boolean;
}

const hub = (overlay: GateOverlay = "none", passwordOnly = false): Gate => ({ kind: "hub", overlay, passwordOnly });

export function computeGate(i: GateInputs): Gate {
  if (i.suppressed) return hub();
  if (!i.nasAuthed && i.cloudStatus === "unknown") return { kind: "splash", overlay: "none", passwordOnly: false };
  if (!i.nasAuthed && i.cloudStatus !== "signedIn") return { kind: "login", overlay: "none", passwordOnly: false };
  if (i.cloudStatus === "signedIn" && i.companyCount !== null) {
    // Companies but none active: several and no choice yet, or a single
    // one not taken because the stored last company has gone from the
    // list. Either way the person picks; the hub alone would leave them
    // with no company and no way to choose one.
    if ((i.companyCount > 0 && !i.companyActive) || (i.companyCount === 0 && !i.nasAuthed)) return hub("companyPicker");
    const manager = i.activeRole === "owner" || i.activeRole === "admin";
    if (i.companyActive && manager && ((!i.setupCompleted && !i.setupDeferred) || i.setupReopened)) {
      return hub("companySetup");
    }
  }
  if (i.nasAuthed && (i.mustChangePw || !i.onboarded)) return hub("firstRun", i.onboarded);
  return hub();
}
