// The desktop program's deploy and publish commands as a bridge stand-in
// answers them: deploy targets and Tovel's key kept in memory, a host
// status per target, a picked server image, and an install that sends its
// progress as "server-deploy-progress" events before it answers. Picking a
// build answers the platform's entry in `builds` and reads its bytes.
import { ApiErrorReply, type ShimHandler } from "./bridge-shim";

type Rec = Record<string, unknown>;

export interface DeployFake {
  targets: Rec[];
  publicKey: string | null;
  status: Record<string, Rec | ApiErrorReply>;
  image: Rec | null;
  // The events an install sends, in order, before answering `installTag`
  // (or failing with `installError`).
  installEvents: Rec[];
  installTag: string;
  installError: ApiErrorReply | null;
  // When set, an install waits for it after its events, so a test can look
  // at the view while the change runs.
  installHold: Promise<void> | null;
  rollbackError: ApiErrorReply | null;
  builds: Record<string, { name: string; size: number; version: string | null; signature: string; bytes: Buffer } | null>;
  forgotten: string[];
}

export function deployFake(seed: Partial<DeployFake> = {}): { fake: DeployFake; handlers: Record<string, ShimHandler> } {
  const f: DeployFake = {
    targets: [],
    publicKey: null,
    status: {},
    image: null,
    installEvents: [],
    installTag: "v0.5.0",
    installError: null,
    installHold: null,
    rollbackError: null,
    builds: {},
    forgotten: [],
    ...seed,
  };
  let nextId = 1;
  const status = (id: string) => {
    const s = f.status[id] ?? { liveTag: null, host: { project: false, compose: true, legacy: [], images: [], backups: [] } };
    if (s instanceof ApiErrorReply) throw s;
    return s;
  };
  const handlers: Record<string, ShimHandler> = {
    server_deploy_targets: () => f.targets,
    server_deploy_public_key: () => f.publicKey,
    server_deploy_create_key: () => (f.publicKey = "ssh-ed25519 AAAAC3Nza tovel@desk"),
    server_deploy_save_target: (a) => {
      const t = { ...(a.target as Rec) };
      if (!t.id) {
        t.id = `t${nextId++}`;
        f.targets.push(t);
      } else f.targets = f.targets.map((x) => (x.id === t.id ? t : x));
      return f.targets;
    },
    server_deploy_remove_target: (a) => (f.targets = f.targets.filter((t) => t.id !== a.id)),
    server_deploy_forget_host: (a) => {
      f.forgotten.push(String(a.id));
      return null;
    },
    server_deploy_status: (a) => status(String(a.id)),
    server_deploy_pick_image: () => f.image,
    server_deploy_adopt: (a) => {
      const s = status(String(a.id)) as { host: Rec };
      s.host.project = true;
      return String(a.container);
    },
    server_deploy_install: async (a, call) => {
      for (const e of f.installEvents) await call.emit("server-deploy-progress", { targetId: a.id, ...e });
      if (f.installHold) await f.installHold;
      if (f.installError) throw f.installError;
      return f.installTag;
    },
    server_deploy_rollback: (a) => {
      if (f.rollbackError) throw f.rollbackError;
      const s = status(String(a.id)) as { liveTag: unknown; host: Rec };
      return String(s.host.prevTag ?? "");
    },
    app_update_pick_build: (a) => {
      const b = f.builds[String(a.target)];
      if (!b) return null;
      const { bytes: _bytes, ...picked } = b;
      return picked;
    },
    // The real command answers an ArrayBuffer; over the stand-in's JSON the
    // bytes travel as base64, which the engine client reads the same way.
    app_update_read_build: (a) => {
      const b = f.builds[String(a.target)];
      if (!b) throw new ApiErrorReply("not_found", "Pick the build again");
      return b.bytes.toString("base64");
    },
  };
  return { fake: f, handlers };
}
