// Mounts shell parts that have no surface of their own yet into a test
// page (the two-step card lives on the profile page once it exists).
import { createRoot } from "react-dom/client";
import { TwoStepCard } from "../shell/ui/two-step-card";

export function mountTwoStepCard(into: HTMLElement) {
  createRoot(into).render(<TwoStepCard />);
}
