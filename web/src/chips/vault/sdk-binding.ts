// The library client's two interfaces taken from the chip SDK: its files
// group (the host shell's wrappers, one per command) and the host around it.
import type { VaultFiles, VaultHost } from "./library-types";

type Fn = (...args: never[]) => unknown;
interface SdkLike {
  hasEngine?: () => boolean;
  api?: {
    caps?: { files?: Partial<VaultFiles> };
    dialogs?: { pickFolder?: Fn; pickFiles?: Fn };
    opener?: { open?: Fn; reveal?: Fn };
  };
  caps?: { files?: Partial<VaultFiles>; fileUrl?: (path: string) => string };
  fileUrl?: (path: string) => string;
  pickFolder?: Fn;
  pickFiles?: Fn;
  open?: Fn;
  reveal?: Fn;
}

const required = [
  "status",
  "addRoot",
  "removeRoot",
  "scan",
  "importFiles",
  "list",
  "listGrid",
  "getMergedState",
  "readFile",
  "filePath",
  "getAsset",
  "setAssetMeta",
  "setTags",
  "bakePreview",
  "setSlots",
  "updateMaterial",
] as const;

// The SDK's `caps.files` group where it has one, its engine client's
// wrappers otherwise; the two are merged so that members only one of them
// offers (file drops, bulk upload) are kept.
export function filesFromSdk(sdk: SdkLike): VaultFiles {
  const merged = { ...(sdk.api?.caps?.files ?? {}), ...(sdk.caps?.files ?? {}) } as Partial<VaultFiles>;
  const missing = required.filter((k) => typeof merged[k] !== "function");
  if (missing.length > 0) throw new Error(`the host offers no library (${missing.join(", ")})`);
  return merged as VaultFiles;
}

async function headOk(url: string): Promise<boolean> {
  try {
    const r = await fetch(url, { method: "HEAD" });
    return r.ok;
  } catch {
    return false;
  }
}

export function hostFromSdk(sdk: SdkLike): VaultHost {
  const fileUrl = sdk.caps?.fileUrl ?? sdk.fileUrl;
  const pickFolder = sdk.pickFolder ?? sdk.api?.dialogs?.pickFolder;
  const pickFiles = sdk.pickFiles ?? sdk.api?.dialogs?.pickFiles;
  const open = sdk.open ?? sdk.api?.opener?.open;
  const reveal = sdk.reveal ?? sdk.api?.opener?.reveal;
  return {
    desktop: sdk.hasEngine?.() ?? false,
    fileUrl,
    head: fileUrl ? headOk : undefined,
    pickFolder: pickFolder as VaultHost["pickFolder"],
    pickFiles: pickFiles as VaultHost["pickFiles"],
    open: open as VaultHost["open"],
    reveal: reveal as VaultHost["reveal"],
  };
}
