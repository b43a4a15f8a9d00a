// The UI kit handed to chips as TovelSDK.ui is the component library and
// everything drawn with it, most of the page's code; the first screen needs
// none of it. `sdkUi` is the object chips see: it is filled in when the kit
// first loads, and a chip's code is evaluated only after `loadKit()`.
import type { uiKit } from "./kit";

export type UiKit = typeof uiKit;

export const sdkUi = {} as UiKit;

let loading: Promise<UiKit> | null = null;

// Starts the kit's fetch once; a failed fetch is tried again on the next ask.
export function loadKit(): Promise<UiKit> {
  if (!loading) {
    loading = import("./kit").then((m) => Object.assign(sdkUi, m.uiKit));
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}
