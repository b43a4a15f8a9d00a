// The kit's dialog for a screen that shows none at first: the component
// library behind it is fetched when a dialog first opens (or ahead, with
// `preloadDialog`), not with the screen's own code.
import { lazy, Suspense } from "react";
import type { DialogProps } from "./aria";

const load = () => import("./aria");
const KitDialog = lazy(() => load().then((m) => ({ default: m.Dialog })));

export const preloadDialog = () => void load().catch(() => {});

export function Dialog(props: DialogProps) {
  if (props.isOpen === false) return null;
  return (
    <Suspense fallback={null}>
      <KitDialog {...props} />
    </Suspense>
  );
}
