// The stage's material editor: pick a slot, bind a texture set, change the
// slot's settings and see them on the model at once, then save the whole
// slot map (and a set's channel packing) through the stage's source. A
// failed save keeps the edit on screen and says so.
import { useCallback, useEffect, useState } from "react";
import type { StageProps } from "../stage";
import {
  allTextures,
  MAP_ROLES,
  materialRecord,
  MISSING_SET,
  readMaterials,
  readSlotMap,
  SLOT_DEFAULTS,
  slotMapForSave,
  type MapRole,
  type SlotConfig,
  type SlotMap,
  type SlotPlan,
  type TextureLibrary,
  type VaultChannelMap,
  type VaultMaterial,
} from "../stage-materials";

type SaveState = { state: "idle" } | { state: "saving" } | { state: "saved" } | { state: "failed"; reason: string };

export interface SlotEditing {
  bindings: SlotMap;
  materials: VaultMaterial[];
  canSave: boolean;
  unsaved: boolean;
  save: SaveState;
  setSlot(slot: string, config: SlotConfig): void;
  setPacking(set: string, file: string, packing: VaultChannelMap, lib: TextureLibrary): void;
  commit(): Promise<void>;
}

const errorText = (e: unknown) => (e instanceof Error && e.message ? e.message : typeof e === "string" && e ? e : "the library did not answer");

export function useSlotEditing(props: StageProps): SlotEditing {
  const assetId = (props.meta as { id?: unknown } | undefined)?.id;
  // Without slot settings from the caller, the asset's stored ones (its
  // detail's `slotBindings`) when the source can fetch them.
  const [stored, setStored] = useState<{ id: unknown; slots: unknown } | null>(null);
  const fetchDetail = props.source?.fetchDetail;
  const ask = props.slotBindings === undefined && typeof fetchDetail === "function" && typeof assetId === "string" && assetId !== "";
  useEffect(() => {
    if (!ask) return;
    let gone = false;
    Promise.resolve((fetchDetail as (id: string) => Promise<unknown>)(assetId as string))
      .then((d) => {
        if (!gone) setStored({ id: assetId, slots: (d as { slotBindings?: unknown } | null)?.slotBindings });
      })
      .catch(() => {});
    return () => {
      gone = true;
    };
  }, [ask, String(assetId ?? "")]);
  const given = readSlotMap(props.slotBindings ?? (stored && stored.id === assetId ? stored.slots : undefined));
  const givenMaterials = readMaterials(props.materials ?? props.source?.materials);
  const [edit, setEdit] = useState<{ slots: SlotMap; records: VaultMaterial[]; unsaved: boolean } | null>(null);
  const [save, setSave] = useState<SaveState>({ state: "idle" });
  // New settings from the caller replace a saved edit, never an unsaved one;
  // another asset starts afresh.
  const givenSig = JSON.stringify([given, givenMaterials]);
  useEffect(() => setEdit((e) => (e?.unsaved ? e : null)), [givenSig]);
  useEffect(() => {
    setEdit(null);
    setSave({ state: "idle" });
  }, [String(assetId ?? "")]);

  const bindings = edit?.slots ?? given;
  const materials = [...givenMaterials.filter((m) => !edit?.records.some((r) => r.id === m.id)), ...(edit?.records ?? [])];
  const source = props.source;
  const canSave = typeof source?.setSlots === "function" && typeof assetId === "string" && assetId !== "";

  const setSlot = useCallback(
    (slot: string, config: SlotConfig) => {
      setEdit((e) => ({ slots: { ...(e?.slots ?? given), [slot]: config }, records: e?.records ?? [], unsaved: true }));
      setSave({ state: "idle" });
    },
    [givenSig],
  );
  const setPacking = useCallback(
    (set: string, file: string, packing: VaultChannelMap, lib: TextureLibrary) => {
      setEdit((e) => {
        const known = [...givenMaterials.filter((m) => !e?.records.some((r) => r.id === m.id)), ...(e?.records ?? [])];
        const rec = materialRecord(set, lib, known, { [file]: packing });
        if (!rec) return e;
        return { slots: e?.slots ?? given, records: [...(e?.records ?? []).filter((r) => r.id !== rec.id), rec], unsaved: true };
      });
      setSave({ state: "idle" });
    },
    [givenSig],
  );
  const commit = useCallback(async () => {
    if (!canSave || !source || !edit) return;
    const slots = slotMapForSave(edit.slots);
    setSave({ state: "saving" });
    try {
      // The records first: the slots may name them.
      for (const r of edit.records) await (source.updateMaterial as (m: VaultMaterial) => Promise<unknown>)(r);
      await (source.setSlots as (id: string, s: SlotMap) => Promise<unknown>)(assetId as string, slots);
      setEdit((e) => (e === edit ? { ...e, unsaved: false } : e));
      setSave({ state: "saved" });
    } catch (e) {
      setSave({ state: "failed", reason: errorText(e) });
    }
  }, [canSave, source, edit, assetId]);

  return { bindings, materials, canSave, unsaved: !!edit?.unsaved, save, setSlot, setPacking, commit };
}

const NUMBER_FIELDS: { key: keyof SlotConfig; label: string; placeholder: string; step: number }[] = [
  { key: "roughness", label: "Roughness", placeholder: "map or model", step: 0.05 },
  { key: "metalness", label: "Metalness", placeholder: "map or model", step: 0.05 },
  { key: "normalScale", label: "Normal scale", placeholder: String(SLOT_DEFAULTS.normalScale), step: 0.1 },
  { key: "emissiveStrength", label: "Emissive strength", placeholder: String(SLOT_DEFAULTS.emissiveStrength), step: 0.1 },
  { key: "opacity", label: "Opacity", placeholder: String(SLOT_DEFAULTS.opacity), step: 0.05 },
  { key: "alphaCutoff", label: "Alpha cutoff", placeholder: String(SLOT_DEFAULTS.alphaCutoff), step: 0.05 },
  { key: "aoIntensity", label: "AO intensity", placeholder: String(SLOT_DEFAULTS.aoIntensity), step: 0.1 },
  { key: "uvTiling", label: "UV tiling", placeholder: String(SLOT_DEFAULTS.uvTiling), step: 0.5 },
];
const FLAG_FIELDS: { key: keyof SlotConfig; label: string }[] = [
  { key: "transparent", label: "Transparent" },
  { key: "emissive", label: "Emissive" },
  { key: "flipNormalY", label: "Flip normal Y" },
  { key: "alphaClip", label: "Alpha clip" },
];
const PACKED_ROLES = ["", "ao", "roughness", "metallic", "height", "mask", "transparency"];

// A list's choices with a saved value that is not among them kept, so the
// select still shows what the slot holds.
const withSaved = (choices: string[], saved: string | undefined) => (saved && !choices.includes(saved) ? [...choices, saved] : choices);

export function MaterialEditor(p: { slots: string[]; library: TextureLibrary; plans: Record<string, SlotPlan>; failed: string[]; editing: SlotEditing; onClose(): void }) {
  const { editing, library } = p;
  const [picked, setPicked] = useState<string>("");
  const slot = p.slots.includes(picked) ? picked : (p.slots[0] ?? "");
  const plan = p.plans[slot];
  const cfg: SlotConfig = editing.bindings[slot] ?? { set: plan?.set ?? "", transparent: false, emissive: false };
  const ro = !editing.canSave;
  const change = (patch: Partial<SlotConfig>) => {
    const next: SlotConfig = { ...cfg, ...patch };
    for (const [k, v] of Object.entries(patch)) if (v === undefined) delete (next as unknown as Record<string, unknown>)[k];
    editing.setSlot(slot, next);
  };
  const setOptions: { value: string; label: string }[] = [{ value: "", label: "None" }];
  for (const s of library.sets) setOptions.push({ value: s.stem, label: s.stem });
  for (const m of editing.materials) if (!setOptions.some((o) => o.value === m.key)) setOptions.push({ value: m.id, label: m.name || m.key });
  if (cfg.set && !setOptions.some((o) => o.value === cfg.set)) setOptions.push({ value: cfg.set, label: plan?.missing ? `${cfg.set} (missing)` : cfg.set });
  const files = allTextures(library).map((t) => t.name);
  const orm = plan?.maps.orm?.texture;
  const ormPacking: VaultChannelMap =
    (orm && Object.entries(editing.materials.find((m) => m.id === cfg.set || m.key === cfg.set)?.packing ?? {}).find(([n]) => n.toLowerCase() === orm.name.toLowerCase())?.[1]) || { r: "ao", g: "roughness", b: "metallic" };

  return (
    <section className="kit-stage__materials" aria-label="Material editor">
      <header>
        <strong>Materials</strong>
        <button type="button" aria-label="Close material editor" onClick={p.onClose}>
          ×
        </button>
      </header>
      {p.slots.length === 0 ? (
        <p>This model has no material slots.</p>
      ) : (
        <>
          <label>
            Slot{" "}
            <select aria-label="Slot" value={slot} onChange={(e) => setPicked(e.target.value)}>
              {p.slots.map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
          </label>
          <label>
            Texture set{" "}
            <select aria-label="Texture set" value={cfg.set} disabled={ro} onChange={(e) => change({ set: e.target.value })}>
              {setOptions.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
          </label>
          {plan?.missing ? (
            <p className="kit-stage__materials-warn" role="status">
              {MISSING_SET}
            </p>
          ) : null}
          {plan?.unresolved.length ? <p className="kit-stage__materials-warn">Not found: {plan.unresolved.join(", ")}</p> : null}
          {p.failed.length ? <p className="kit-stage__materials-warn">Could not read: {p.failed.join(", ")}</p> : null}
          <div className="kit-stage__materials-grid">
            {FLAG_FIELDS.map((f) => (
              <label key={f.key}>
                <input type="checkbox" aria-label={f.label} disabled={ro} checked={cfg[f.key] === true} onChange={(e) => change({ [f.key]: e.target.checked })} /> {f.label}
              </label>
            ))}
            {NUMBER_FIELDS.map((f) => (
              <label key={f.key}>
                {f.label}{" "}
                <NumberField
                  label={f.label}
                  value={cfg[f.key] as number | undefined}
                  placeholder={f.placeholder}
                  step={f.step}
                  disabled={ro}
                  onChange={(v) => change({ [f.key]: v })}
                />
              </label>
            ))}
            <label>
              Tint{" "}
              <input aria-label="Tint" placeholder="#ffffff" disabled={ro} value={cfg.tint ?? ""} onChange={(e) => change({ tint: e.target.value || undefined })} />
            </label>
            <label>
              Mask source{" "}
              <select aria-label="Mask source" disabled={ro} value={cfg.maskSource ?? ""} onChange={(e) => change({ maskSource: e.target.value || undefined })}>
                <option value="">Automatic</option>
                {withSaved(["mask", "transparency", "baseColor.a", ...files], cfg.maskSource).map((n) => (
                  <option key={n} value={n}>
                    {n}
                  </option>
                ))}
              </select>
            </label>
          </div>
          <details>
            <summary>Maps</summary>
            <div className="kit-stage__materials-grid">
              {MAP_ROLES.map((role: MapRole) => {
                const v = cfg.maps?.[role];
                return (
                  <label key={role}>
                    {role}{" "}
                    <select
                      aria-label={`Map ${role}`}
                      disabled={ro}
                      value={v === undefined ? "\u0000set" : v}
                      onChange={(e) => {
                        const maps = { ...(cfg.maps ?? {}) };
                        if (e.target.value === "\u0000set") delete maps[role];
                        else maps[role] = e.target.value;
                        change({ maps: Object.keys(maps).length ? maps : undefined });
                      }}
                    >
                      <option value={"\u0000set"}>From set{plan?.maps[role] ? ` (${plan.maps[role]!.texture.name})` : ""}</option>
                      <option value="">None</option>
                      {withSaved(files, v).map((n) => (
                        <option key={n} value={n}>
                          {n}
                        </option>
                      ))}
                    </select>
                  </label>
                );
              })}
            </div>
          </details>
          {orm && cfg.set ? (
            <details>
              <summary>Channel packing of {orm.name}</summary>
              <div className="kit-stage__materials-grid">
                {(["r", "g", "b", "a"] as const).map((c) => (
                  <label key={c}>
                    {c.toUpperCase()}{" "}
                    <select
                      aria-label={`Packing ${c.toUpperCase()}`}
                      disabled={ro}
                      value={ormPacking[c] ?? ""}
                      onChange={(e) => {
                        const next = { ...ormPacking, [c]: e.target.value || undefined };
                        editing.setPacking(cfg.set, orm.name, next, library);
                      }}
                    >
                      {PACKED_ROLES.map((r) => (
                        <option key={r} value={r}>
                          {r || "—"}
                        </option>
                      ))}
                    </select>
                  </label>
                ))}
              </div>
            </details>
          ) : null}
        </>
      )}
      {ro ? (
        <p className="kit-stage__materials-note">Read-only: this viewer cannot save material slots.</p>
      ) : (
        <footer>
          <button type="button" disabled={!editing.unsaved || editing.save.state === "saving"} onClick={() => void editing.commit()}>
            Save materials
          </button>
          {editing.save.state === "saving" ? <span role="status">Saving…</span> : null}
          {editing.save.state === "saved" ? <span role="status">Saved</span> : null}
          {editing.save.state === "failed" ? <span role="alert">Could not save: {editing.save.reason}</span> : null}
        </footer>
      )}
    </section>
  );
}

// A number that may be left empty (the default then applies); typing keeps
// the text as written until it reads as a number.
function NumberField(p: { label: string; value: number | undefined; placeholder: string; step: number; disabled: boolean; onChange(v: number | undefined): void }) {
  const [text, setText] = useState(p.value === undefined ? "" : String(p.value));
  useEffect(() => {
    if (p.value === undefined ? text !== "" : Number(text) !== p.value) setText(p.value === undefined ? "" : String(p.value));
  }, [p.value]);
  return (
    <input
      type="number"
      aria-label={p.label}
      step={p.step}
      placeholder={p.placeholder}
      disabled={p.disabled}
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        if (e.target.value.trim() === "") p.onChange(undefined);
        else if (Number.isFinite(Number(e.target.value))) p.onChange(Number(e.target.value));
      }}
    />
  );
}
