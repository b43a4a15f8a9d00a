// Mounts shell parts that have no surface of their own yet into a test
// page (the two-step card lives on the profile page once it exists).
import { createRoot } from "react-dom/client";
import { SurfaceSignInGate } from "../sdk/kit/surface-gate";
import { TwoStepCard } from "../surfaces/sign-in/two-step-card";

export function mountTwoStepCard(into: HTMLElement) {
  createRoot(into).render(<TwoStepCard />);
}

export function mountSurfaceGate(into: HTMLElement, chip: string) {
  createRoot(into).render(<SurfaceSignInGate chip={chip} onSignedIn={() => into.setAttribute("data-signed-in", "1")} />);
}
