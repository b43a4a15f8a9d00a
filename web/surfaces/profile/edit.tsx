// "Edit my profile": the photo, up to six gallery photos and the texts the
// person keeps themselves.
import { useState } from "react";
import { server } from "../../shell/cloud-adapters";
import { friendlyError } from "../../shell/friendly-error";
import { ServerHttpError } from "../../shell/server-client";
import { photoRedraw, redrawImage, type RedrawOptions } from "../../sdk/kit/image-redraw";
import { saveRecord, type Profile, type ProfileEdits } from "./record";

// What a refused save says: a refusal of rights or a failure on the
// server's side in words (never a database's own text), else the server's
// own message, tidied.
function saveFailure(e: unknown): string {
  if (e instanceof ServerHttpError && (e.status === 401 || e.status === 403)) return "You don't have permission to do that.";
  if (e instanceof ServerHttpError && e.status >= 500) return "We had a problem on our side. Please try again.";
  return friendlyError(e);
}

// A gallery photo: a JPEG at most 900 pixels on its longer side.
const galleryRedraw: RedrawOptions = { type: "image/jpeg", maxSide: 900, quality: 0.74, background: photoRedraw.background };

export function EditProfile(p: { profile: Profile; cloud: boolean; onCancel(): void; onSaved(): void | Promise<void> }) {
  const [e, setE] = useState<ProfileEdits>(() => ({
    displayName: p.profile.displayName ?? "",
    status: p.profile.status ?? "",
    interests: p.profile.interests ?? "",
    desiredToLearn: p.profile.desiredToLearn ?? "",
    portfolioUrl: p.profile.portfolioUrl ?? "",
    personalEmail: p.profile.personalEmail ?? "",
    avatarRef: p.profile.avatarRef ?? null,
    photos: Array.isArray(p.profile.photos) ? p.profile.photos.slice(0, 6) : [],
  }));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const text = (k: keyof ProfileEdits, label: string, placeholder?: string) => (
    <label className="field">
      <span>{label}</span>
      <input placeholder={placeholder} value={e[k] as string} onChange={(ev) => setE({ ...e, [k]: ev.target.value })} />
    </label>
  );

  async function save() {
    setBusy(true);
    setError(null);
    try {
      await server.updateMe(saveRecord(p.profile, e, p.cloud));
      await p.onSaved();
    } catch (err) {
      setError(saveFailure(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <form
      className="profile-card profile-edit"
      aria-label="Edit my profile"
      onSubmit={(ev) => {
        ev.preventDefault();
        if (!busy) void save();
      }}
    >
      <h3>Edit my profile</h3>
      <p className="profile-muted">title & team are admin-managed</p>
      <div className="field">
        <span>Profile photo</span>
        <div className="field__row">
          {e.avatarRef && <img className="profile-edit__avatar" src={e.avatarRef} alt="" />}
          <label className="btn">
            {e.avatarRef ? "Change" : "Upload"}
            <input
              type="file"
              accept="image/*"
              hidden
              onChange={async (ev) => {
                const file = ev.target.files?.[0];
                ev.target.value = "";
                if (!file) return;
                const url = await redrawImage(file, photoRedraw);
                if (url) {
                  setNote(null);
                  setE((x) => ({ ...x, avatarRef: url }));
                } else setNote("That image couldn't be read — try a JPG or PNG.");
              }}
            />
          </label>
          {e.avatarRef && (
            <button type="button" className="btn" onClick={() => setE({ ...e, avatarRef: null })}>
              Remove
            </button>
          )}
        </div>
      </div>
      <div className="field">
        <span>Photos</span>
        <span className="profile-muted">{e.photos.length}/6 · shown on your profile</span>
        <div className="profile-photos">
          {e.photos.map((src, i) => (
            <div key={i} className="profile-photo">
              <img src={src} alt="" />
              <button type="button" className="btn" aria-label="Remove photo" onClick={() => setE({ ...e, photos: e.photos.filter((_, j) => j !== i) })}>
                Remove photo
              </button>
            </div>
          ))}
        </div>
        {e.photos.length < 6 && (
          <label className="btn">
            Add
            <input
              type="file"
              accept="image/*"
              multiple
              hidden
              onChange={async (ev) => {
                const files = Array.from(ev.target.files ?? []).slice(0, 6 - e.photos.length);
                ev.target.value = "";
                if (!files.length) return;
                const urls = (await Promise.all(files.map((f) => redrawImage(f, galleryRedraw)))).filter((u): u is string => !!u);
                if (!urls.length) {
                  setNote("None of those images could be read — try JPG or PNG files.");
                  return;
                }
                setNote(null);
                setE((x) => ({ ...x, photos: [...x.photos, ...urls].slice(0, 6) }));
              }}
            />
          </label>
        )}
      </div>
      {note && <p className="profile-error">{note}</p>}
      {text("displayName", "Display name")}
      {text("status", "Status", "e.g. Heads down on the launch")}
      {text("interests", "Interests", "e.g. rigging, shader art")}
      {text("desiredToLearn", "Wants to learn", "e.g. Houdini VEX")}
      {text("portfolioUrl", "Portfolio URL")}
      {p.cloud && (
        <>
          {text("personalEmail", "Personal email")}
          <p className="profile-muted">Private: only you and HR see it. We use it to reach you if you leave the company.</p>
        </>
      )}
      {error && (
        <p className="profile-error" role="alert">
          {error}
        </p>
      )}
      <div className="dialog__actions">
        <button type="button" className="btn" onClick={p.onCancel}>
          Cancel
        </button>
        <button type="submit" className="btn btn--primary" disabled={busy}>
          {busy ? "Saving…" : "Save"}
        </button>
      </div>
    </form>
  );
}
