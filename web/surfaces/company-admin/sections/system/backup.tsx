// The company server's backup to an S3-compatible bucket: the target, a
// backup run and a restore into a fresh folder. The target form never
// saves over a stored target whose current state it couldn't read.
import { useEffect, useState } from "react";
import { showNotice } from "../../../../shell/notice";
import { messageOf, useAdminData } from "../../data";
import { SectionHeader } from "../../parts";
import { Field } from "./field";
import { backupRecord, backupTargetOf, formOf, restoreRecord, sizeText, type BackupForm, type BackupTarget } from "./rules";

type Rec = Record<string, unknown>;
type Job = "save" | "backup" | "restore" | null;
const CADENCES = [
  { hours: 0, label: "Off" },
  { hours: 6, label: "6h" },
  { hours: 12, label: "12h" },
  { hours: 24, label: "24h" },
];
const num = (v: unknown) => Number(v) || 0;

export function BackupSection() {
  const { api } = useAdminData();
  const [target, setTarget] = useState<BackupTarget | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [form, setForm] = useState<BackupForm | null>(null);
  const [job, setJob] = useState<Job>(null);
  const [ran, setRan] = useState<Rec | null>(null);
  const [dir, setDir] = useState("");
  const [confirmed, setConfirmed] = useState(false);
  const [restored, setRestored] = useState<Rec | null>(null);

  useEffect(() => {
    let live = true;
    api.admin.backup.getConfig().then(
      (v) => {
        if (!live) return;
        const t = backupTargetOf(v);
        setTarget(t);
        setForm(formOf(t));
      },
      () => {
        if (live) setLoadFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, [api]);

  const shown = form ?? formOf(backupTargetOf({}));
  const set = (patch: Partial<BackupForm>) => setForm((f) => (f ? { ...f, ...patch } : f));
  const configured = target?.configured === true;

  const save = async () => {
    if (!form) return;
    setJob("save");
    try {
      const t = backupTargetOf(await api.admin.backup.setConfig(backupRecord(form)));
      setTarget(t);
      setForm(formOf(t));
      showNotice("Backup target saved");
    } catch (e) {
      showNotice(messageOf(e, "Save failed"));
    } finally {
      setJob(null);
    }
  };

  const backUp = async () => {
    setJob("backup");
    try {
      const r = ((await api.admin.backup.run()) ?? {}) as Rec;
      setRan(r);
      showNotice(`Backup complete · ${num(r.blobsUploaded)} uploaded, ${num(r.blobsSkipped)} already present`);
    } catch (e) {
      showNotice(messageOf(e, "Backup failed"));
    } finally {
      setJob(null);
    }
  };

  const restore = async () => {
    if (!confirmed) {
      showNotice("Tick the confirm box — restore is destructive");
      return;
    }
    setJob("restore");
    try {
      const r = ((await api.admin.backup.restore(restoreRecord(dir))) ?? {}) as Rec;
      setRestored(r);
      setConfirmed(false);
      showNotice(`Restored ${num(r.blobsRestored)} blobs → ${String(r.targetDb ?? "")}`);
    } catch (e) {
      showNotice(messageOf(e, "Restore failed"));
    } finally {
      setJob(null);
    }
  };

  const text = (label: string, k: "bucket" | "region" | "endpoint" | "prefix", hint: string, placeholder: string) => (
    <Field label={label} hint={hint}>
      {(c) => <input {...c} value={shown[k]} placeholder={placeholder} disabled={!form} onChange={(e) => set({ [k]: e.target.value })} />}
    </Field>
  );

  return (
    <section aria-label="Cloud backup">
      <SectionHeader eyebrow="Cloud · Backup" title="Cloud Backup & Sync" />
      <div className="studioadmin-card-plain studioadmin-form" role="group" aria-label="S3 target">
        <h3>S3 target</h3>
        {text("Bucket", "bucket", "The destination bucket name.", "tovel-team-backups")}
        {text("Region", "region", "e.g. us-east-1 (also used for SigV4).", "us-east-1")}
        {text("Endpoint", "endpoint", "Custom S3 endpoint URL (MinIO/R2/…). Blank = AWS.", "https://s3.example.com (blank for AWS)")}
        {text("Key prefix", "prefix", "Optional path prefix under the bucket.", "team-a/")}
        <Field label="Access key ID" hint={target?.accessKeyHint ? `Stored: ${target.accessKeyHint} — leave blank to keep.` : "Your S3 access key ID."}>
          {(c) => (
            <input
              {...c}
              value={shown.accessKey}
              autoComplete="off"
              disabled={!form}
              placeholder={target?.accessKeyHint ? "(unchanged)" : "AKIAIOSFODNN7EXAMPLE"}
              onChange={(e) => set({ accessKey: e.target.value })}
            />
          )}
        </Field>
        <Field label="Secret access key" hint={target?.secretFromEnv ? "Supplied via TOVEL_BACKUP_SECRET_KEY (env)." : "Write-only — never shown back."}>
          {(c) => (
            <input
              {...c}
              type="password"
              value={shown.secretKey}
              autoComplete="new-password"
              disabled={!form}
              placeholder={target?.hasSecretKey ? "(unchanged)" : "enter secret key"}
              onChange={(e) => set({ secretKey: e.target.value })}
            />
          )}
        </Field>
        <label className="studioadmin-switch">
          <input
            type="checkbox"
            role="switch"
            aria-label="Path-style addressing"
            checked={shown.pathStyle}
            disabled={!form}
            onChange={(e) => set({ pathStyle: e.target.checked })}
          />
          <span>
            Path-style addressing <small>On for MinIO/custom endpoints; off = AWS virtual-host.</small>
          </span>
        </label>
        <div className="studioadmin-field" role="radiogroup" aria-label="Automatic cadence">
          <span>Automatic cadence</span>
          <div className="studioadmin-segmented">
            {CADENCES.map((c) => (
              <button
                key={c.hours}
                type="button"
                role="radio"
                aria-checked={shown.scheduleHours === c.hours}
                disabled={!form}
                onClick={() => set({ scheduleHours: c.hours })}
              >
                {c.label}
              </button>
            ))}
          </div>
          <small>Recorded for a scheduled runner (0 = manual only).</small>
        </div>
        {loadFailed ? (
          <p className="studioadmin-danger">Couldn't load the current target — saving is disabled to avoid overwriting it.</p>
        ) : target ? (
          <p className="studioadmin-note">
            {target.configured ? "Configured" : "Not fully configured"}
            {target.updatedBy ? ` · by ${target.updatedBy}` : ""}
          </p>
        ) : null}
        <button type="button" className="btn btn--primary" disabled={!form || job !== null} onClick={() => void save()}>
          {job === "save" ? "Saving…" : "Save target"}
        </button>
      </div>

      <div className="studioadmin-card-plain" role="group" aria-label="Back up now">
        <h3>Snapshot &amp; push</h3>
        <p>Dumps the DB (VACUUM INTO) and incrementally pushes the blob pool — only blobs not already in the bucket.</p>
        <button type="button" className="btn btn--primary" disabled={!configured || job !== null} onClick={() => void backUp()}>
          {job === "backup" ? "Backing up…" : "Back up now"}
        </button>
        {ran && (
          <ul className="studioadmin-system__facts">
            <li>DB snapshot: {sizeText(num(ran.dbBytes))}</li>
            <li>
              Blobs: {num(ran.blobsUploaded)} uploaded · {num(ran.blobsSkipped)} already present · {num(ran.blobsTotal)} total
            </li>
            <li>
              Uploaded {sizeText(num(ran.bytesUploaded))} in {num(ran.tookMs)} ms
            </li>
          </ul>
        )}
      </div>

      <div className="studioadmin-card-plain" role="group" aria-label="Restore">
        <h3>Restore</h3>
        <Field
          label="Target directory"
          hint="A FRESH, empty directory. The DB lands at <dir>/tovel-server.db and blobs at <dir>/assets/. Blank = a unique temp dir."
        >
          {(c) => <input {...c} value={dir} placeholder="(blank = temp dir)" onChange={(e) => setDir(e.target.value)} />}
        </Field>
        <label className="studioadmin-switch">
          <input
            type="checkbox"
            role="switch"
            aria-label="Confirm destructive restore"
            checked={confirmed}
            onChange={(e) => setConfirmed(e.target.checked)}
          />
          <span>
            Confirm — this is destructive <small>Pulls the DB + blob pool from the bucket into the fresh target. Point a new server at it afterward.</small>
          </span>
        </label>
        <button type="button" className="btn btn--danger" disabled={!confirmed || !configured || job !== null} onClick={() => void restore()}>
          {job === "restore" ? "Restoring…" : "Restore from bucket"}
        </button>
        {!confirmed && <p className="studioadmin-note">Tick the confirm box — restore is destructive</p>}
        {restored && (
          <ul className="studioadmin-system__facts">
            <li>
              Restored {num(restored.blobsRestored)} blobs · DB {sizeText(num(restored.dbBytes))}
            </li>
            <li>→ {String(restored.targetDb ?? "")}</li>
          </ul>
        )}
      </div>
    </section>
  );
}
