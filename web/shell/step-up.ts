// Confirming it's you before a sensitive action: one step-up dialog at a
// time, and `withStepUp` to retry an operation the server refused until the
// second factor was given.
import { cell } from "./cells";
import { mapCloudFailure, server } from "./cloud-adapters";
import { isCloudMode, roleRecord, ServerHttpError } from "./server-client";

export interface StepUpOptions {
  title?: string;
  reason?: string;
  notEnrolled?: boolean;
  allowRecovery?: boolean;
  confirmLabel?: string;
  cancelLabel?: string;
  submit?: (proof: { code?: string; recoveryCode?: string }) => Promise<unknown>;
}
export interface StepUpRequest {
  id: number;
  options: StepUpOptions;
  done(confirmed: boolean): void;
}

export const stepUpRequest = cell<StepUpRequest | null>(null);
let open: Promise<boolean> | null = null;
let nextId = 1;

export const defaultSubmit = (proof: { code?: string; recoveryCode?: string }) => server.mfa.verify(proof);

// A second request while the dialog is open gets the same answer.
export function openStepUp(options: StepUpOptions): Promise<boolean> {
  if (open) return open;
  open = new Promise<boolean>((resolve) => {
    stepUpRequest.set({
      id: nextId++,
      options: { allowRecovery: !isCloudMode(), ...options },
      done(confirmed) {
        stepUpRequest.set(null);
        open = null;
        resolve(confirmed);
      },
    });
  });
  return open;
}

export function confirmStepUp(options: { reason?: string } & StepUpOptions = {}): Promise<boolean> {
  const enrolled = roleRecord().mfa?.enrolled;
  return openStepUp({ ...options, notEnrolled: options.notEnrolled ?? enrolled === false });
}

export function errorKind(e: unknown): "mfa_required" | "mfa_enroll_required" | null {
  if (!(e instanceof ServerHttpError)) return null;
  const code = e.code;
  return code === "mfa_required" || code === "mfa_enroll_required" ? code : null;
}

export async function withStepUp<T>(operation: () => Promise<T>, options: StepUpOptions = {}): Promise<T> {
  try {
    return await operation();
  } catch (e) {
    const kind = errorKind(e);
    if (kind === "mfa_required") {
      if (await openStepUp(options)) return operation();
    } else if (kind === "mfa_enroll_required") {
      await openStepUp({ ...options, notEnrolled: true });
    }
    throw e;
  }
}

// The text a failed check shows.
export function stepUpFailure(e: unknown): string {
  if (e instanceof ServerHttpError && e.status === 429) return "Too many wrong codes. Wait a few minutes, then try again.";
  const code = (e as { code?: unknown })?.code;
  if (code === "mfa_invalid_code") return "That code didn't match. Try the current one from your app.";
  const message = e instanceof Error ? e.message : "";
  return message || "Couldn't check the code.";
}

// Once per device: a cloud account with two-step sign-in on that has not
// given its code in this session is asked for it, or signed out.
export function startDeviceSecondFactor(
  session: { subscribe(l: (s: { status: string; userId: string | null }) => void): () => void; signOutCloud(): Promise<void> },
  connection: { mfaStatus(): Promise<unknown>; mfaVerify(code: string): Promise<unknown> },
): () => void {
  let user: string | null = null;
  return session.subscribe((s) => {
    const now = s.status === "signedIn" ? s.userId : null;
    if (now === user) return;
    user = now;
    if (!now) return;
    void connection.mfaStatus().then(
      async (st) => {
        const status = (st ?? {}) as { enrolled?: boolean; verifiedAt?: unknown };
        if (!status.enrolled || status.verifiedAt || user !== now) return;
        const ok = await openStepUp({
          title: "Enter your two-step code",
          reason: "You only need to do this once on each device.",
          allowRecovery: false,
          confirmLabel: "Continue",
          cancelLabel: "Sign out",
          // The cloud's own error ("cloud:mfa_verification_failed: …")
          // becomes the answer the dialog words ("That code didn't match…").
          submit: (p) =>
            connection.mfaVerify(p.code ?? "").catch((e: unknown) => {
              throw mapCloudFailure(e);
            }),
        });
        if (!ok) await session.signOutCloud();
      },
      () => {},
    );
  });
}
