// Shown in place of a surface that needs a session when there is neither a
// team-server session nor an active cloud company.
import { Suspense, useState, type ComponentType } from "react";
import { getKey, keys, sessionExpired } from "../../shell/server-client";

// The sign-in screen is a surface of its own; the frame hands it in, so the
// kit never reaches up into the surfaces.
export interface SignInScreenProps {
  chip?: string;
  onSuccess?: () => void;
  onClose?: () => void;
}
let SignInScreen: ComponentType<SignInScreenProps> | null = null;
export function provideSignInScreen(c: ComponentType<SignInScreenProps>) {
  SignInScreen = c;
}

// The sign-in screen on its own, over the page, for a view that asks for a
// session only for some of its actions.
export function SignInOverlay(props: SignInScreenProps) {
  if (!SignInScreen) return null;
  return (
    <div className="overlay">
      <Suspense fallback={null}>
        <SignInScreen {...props} />
      </Suspense>
    </div>
  );
}

export function SurfaceSignInGate(props: { chip: string; onBack?: () => void; onSignedIn?: () => void }) {
  const [signingIn, setSigningIn] = useState(false);
  const back = props.onBack ?? (() => window.dispatchEvent(new Event("tovel:nav-home")));
  if (signingIn && SignInScreen) {
    return (
      <div className="overlay">
        <Suspense fallback={null}>
          <SignInScreen chip={props.chip} onSuccess={props.onSignedIn} onClose={() => setSigningIn(false)} />
        </Suspense>
      </div>
    );
  }
  const expired = !!getKey(keys.token) && sessionExpired();
  const [kicker, title, body, action] = expired
    ? ["SESSION EXPIRED", "You've been signed out", "For your privacy, sessions end after 12 hours away. Your work is saved.", "Sign back in"]
    : ["SIGNED OUT", `Sign in to use ${props.chip}`, "Sign in and you'll come straight back here.", "Sign in"];
  return (
    <div className="surface-gate">
      <div className="surface-gate__ghost" aria-hidden="true">
        <h2>{props.chip}</h2>
        <div className="surface-gate__cards">
          {Array.from({ length: 8 }, (_, i) => (
            <div key={i} className="surface-gate__card" />
          ))}
        </div>
      </div>
      <div className="dialog surface-gate__front" role="region" aria-label={title}>
        <div className="signin__kicker">{kicker}</div>
        <h2>{title}</h2>
        <p>{body}</p>
        <div className="dialog__actions">
          <button type="button" className="btn" onClick={back}>
            Back to Home
          </button>
          <button type="button" className="btn btn--primary" onClick={() => setSigningIn(true)}>
            {action}
          </button>
        </div>
      </div>
    </div>
  );
}
