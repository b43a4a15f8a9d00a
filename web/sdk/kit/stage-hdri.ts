// The lighting pack's environment list: read from the installed
// "vault-lighting" pack's manifest the first time a stage or a chip asks,
// and again when the pack's place changes. A manifest that cannot be read
// or used leaves every "hdri:{id}" shown as "studio", with the reason in the
// console.
import { assetPacks } from "../chips";
import { HDRI_MANIFEST, LIGHTING_PACK, listStageEnvironments as listed, parseHdriManifest, setHdriEnvironments } from "./stage-rules";

let readFor: string | null = null;
let reading: Promise<void> = Promise.resolve();

export function loadHdriList(): Promise<void> {
  const base = assetPacks.get(LIGHTING_PACK) ?? null;
  if (base === readFor) return reading;
  readFor = base;
  if (!base) {
    setHdriEnvironments([]);
    return (reading = Promise.resolve());
  }
  let url: string;
  try {
    url = new URL(HDRI_MANIFEST, base).href;
  } catch {
    console.warn(`stage: the lighting pack's place "${base}" is not a URL; its environments are shown as "studio"`);
    setHdriEnvironments([]);
    return (reading = Promise.resolve());
  }
  reading = (async () => {
    try {
      const r = await fetch(url);
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      const { entries, problems } = parseHdriManifest(await r.json(), url);
      for (const p of problems) console.warn(`stage: lighting pack manifest ${url}: ${p}; left out`);
      if (readFor === base) setHdriEnvironments(entries);
    } catch (e) {
      console.warn(`stage: lighting pack manifest ${url} could not be read (${e instanceof Error ? e.message : String(e)}); its environments are shown as "studio"`);
      if (readFor === base) setHdriEnvironments([]);
    }
  })();
  return reading;
}

// The SDK's list: what is known now; the pack's entries join once read.
export function listStageEnvironments(): string[] {
  void loadHdriList();
  return listed();
}
