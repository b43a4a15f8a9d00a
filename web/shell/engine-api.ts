// One member per back-end command, with exactly the argument keys the
// command reads. A value written `?? null` is sent as null when absent.
import { AiUnavailableError, callEngine, callEngineBare, callEngineRaw, onEvent, progressChannel } from "./engine";

type Args = Record<string, unknown>;
type Any = unknown;
const call = <T = Any>(cmd: string, args: Args = {}) => callEngine<T>(cmd, args);
const c0 = (cmd: string) => () => call(cmd);

function toBytes(v: unknown): Uint8Array {
  if (v instanceof Uint8Array) return v;
  if (Array.isArray(v)) return Uint8Array.from(v as number[]);
  if (typeof v === "string") {
    const bin = atob(v);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  return new Uint8Array(0);
}

export interface CloudFileRef {
  orgId: string;
  bucket: string;
  path: string;
  sha256: string;
  size: number;
  mime?: string;
  name?: string;
  pluginId?: string | null;
}

export interface UploadFile {
  orgId: string;
  bucket: string;
  pluginId?: string | null;
  sha256: string;
  size: number;
}

const pid = (cmd: string) => (pluginId: string) => call(cmd, { pluginId });
const pidPath = (cmd: string) => (pluginId: string, path: string) => call(cmd, { pluginId, path });
const pidId = (cmd: string) => (pluginId: string, id: string) => call(cmd, { pluginId, id });

export const api = {
  version: () => callEngineBare<string>("engine_api_version"),
  snapshot: () => callEngineBare("get_snapshot"),
  chipWindowOpen: (chipId: string, title: string, route?: string | null, genie?: unknown) =>
    call("chip_window_open", { chipId, title, route: route ?? null, genie: genie ?? null }),
  hubOpenSurface: (surface: string) => call("hub_open_surface", { surface }),
  settings: {
    get: c0("get_settings"),
    update: (settings: Args) => call("update_settings", { settings }),
  },
  runtime: { hostConfig: c0("get_host_config") },
  device: { profile: c0("get_device_profile"), refresh: c0("refresh_device_profile") },
  dialogs: {
    pickFolder: c0("pick_folder"),
    pickFile: (filters: unknown) => call("pick_file", { filters }),
    pickFiles: (filters: unknown) => call("pick_files", { filters }),
    extractText: (path: string) => call("extract_document_text", { path }),
  },
  opener: {
    open: (path: string) => call("open_path", { path }),
    reveal: (path: string) => call("reveal_in_dir", { path }),
    dataFolder: c0("data_folder"),
  },
  modules: {
    state: c0("get_modules_state"),
    setActive: (set: unknown) => call("set_active_modules", { set }),
  },
  plugins: {
    listInstalled: c0("plugins_list_installed"),
    getState: c0("get_plugins_state"),
    reload: c0("plugins_reload"),
    install: (request: Args) => call("install_plugin", request),
    remove: (id: string) => call("remove_plugin", { id }),
    sideload: (bytes: Uint8Array | number[]) => call("sideload_plugin", { bytes: Array.from(bytes) }),
    removeSideloaded: (id: string) => call("remove_sideloaded_plugin", { id }),
    call: (pluginId: string, func: string, payload?: unknown) =>
      call("plugin_call", { pluginId, func, payload: payload ?? null }),
  },
  net: {
    status: c0("net_status"),
    setEnabled: (enabled: boolean) => call("net_set_enabled", { enabled }),
    importConf: (deleteFile: boolean) => call("net_import_conf", { deleteFile }),
    removeConf: c0("net_remove_conf"),
    restart: c0("net_restart"),
    onStatus: (handler: (status: unknown) => void) => onEvent("net-status", handler),
  },
  serverDeploy: {
    targets: c0("server_deploy_targets"),
    saveTarget: (target: unknown) => call("server_deploy_save_target", { target }),
    removeTarget: (id: string) => call("server_deploy_remove_target", { id }),
    forgetHost: (id: string) => call("server_deploy_forget_host", { id }),
    status: (id: string) => call("server_deploy_status", { id }),
    install: (id: string) => call("server_deploy_install", { id }),
    rollback: (id: string) => call("server_deploy_rollback", { id }),
    publicKey: c0("server_deploy_public_key"),
    createKey: c0("server_deploy_create_key"),
    pickImage: c0("server_deploy_pick_image"),
    adopt: (id: string, container: string) => call("server_deploy_adopt", { id, container }),
    onProgress: (handler: (p: unknown) => void) => onEvent("server-deploy-progress", handler),
  },
  appUpdate: {
    check: c0("app_update_check"),
    download: c0("app_update_download"),
    installRestart: c0("app_update_install_restart"),
  },
  webview: {
    setZoom: (value: number) => call("plugin:webview|set_zoom", { value }),
  },
  notification: {
    permitted: () => call<boolean>("plugin:notification|is_permission_granted"),
    notify: (title: string, body: string) => call("plugin:notification|notify", { title, body }),
  },
  appUpdatePublish: {
    pickBuild: (target: string) => call("app_update_pick_build", { target }),
    readBuild: async (target: string) => toBytes(await call("app_update_read_build", { target })),
  },
  localData: {
    signOutWipe: c0("local_data_sign_out_wipe"),
    removeDevice: (trashApp: boolean) => call("local_data_remove_device", { trashApp }),
  },
  windows: {
    list: () => call<string[]>("plugin:window|list"),
    close: (label: string) => call("plugin:window|close", { label }),
  },
  agentMcp: {
    status: c0("agent_mcp_status"),
    setEnabled: (enabled: boolean) => call("agent_mcp_set_enabled", { enabled }),
    connectionJson: c0("agent_mcp_connection_json"),
    bridgeReply: (requestId: string, ok: unknown, error: unknown) => call("app_bridge_reply", { requestId, ok, error }),
    setCloudCompany: (orgId: string | null, name: string | null, role: string | null) =>
      call("agent_mcp_set_cloud_company", { orgId, name, role }),
  },
  cloudRt: {
    join: (org: string, room: string) => call("cloud_rt_join", { org, room }),
    leave: (room: string) => call("cloud_rt_leave", { room }),
    send: (room: string, data?: unknown, typing?: boolean) =>
      call("cloud_rt_send", typing === undefined ? { room, data: data ?? null } : { room, data: data ?? null, typing }),
    onEvent: (handler: (e: unknown) => void) => onEvent("cloud-rt", handler),
  },
  cloud: {
    sendCode: (email: string) => call("cloud_send_code", { email }),
    verifyCode: (email: string, code: string) => call("cloud_verify_code", { email, code }),
    session: c0("cloud_session"),
    signOut: c0("cloud_sign_out"),
    rpc: (name: string, args?: Args) => call("cloud_rpc", { name, args: args ?? {} }),
    uploadAsset: (orgId: string, kind: string, dataUrl: string) => call<string>("cloud_upload_asset", { orgId, kind, dataUrl }),
    assetUrl: (path: string) => call<string>("cloud_asset_url", { path }),
    blobUpload: (orgId: string, pluginId: string, ext: string, data: string) =>
      call("cloud_blob_upload", { orgId, pluginId, ext, data }),
    blobDownload: (orgId: string, pluginId: string, blobId: string) =>
      call<string>("cloud_blob_download", { orgId, pluginId, blobId }),
    flowFileDownload: async (orgId: string, path: string, sha256: string, transform?: unknown) =>
      toBytes(
        await call(
          "cloud_flow_file_download",
          transform === undefined ? { orgId, path, sha256 } : { orgId, path, sha256, transform },
        ),
      ),
    flowFileSweep: (orgId: string, paths: string[]) => call<number>("cloud_flow_file_sweep", { orgId, paths }),
    pluginFileDownload: async (orgId: string, path: string, sha256: string) =>
      toBytes(await call("cloud_plugin_file_download", { orgId, path, sha256 })),
    pluginFileSweep: (orgId: string, paths: string[]) => call<number>("cloud_plugin_file_sweep", { orgId, paths }),
    fileUrl: (file: CloudFileRef) =>
      call<string>("cloud_file_stream_url", {
        orgId: file.orgId,
        bucket: file.bucket,
        path: file.path,
        sha256: file.sha256,
        size: file.size,
        mime: file.mime,
      }),
    fileToDisk: (
      file: CloudFileRef & { id: string },
      options: { open?: boolean; ask?: boolean; onProgress?: (received: number, total: number) => void } = {},
    ) =>
      call("cloud_download_to_file", {
        id: file.id,
        orgId: file.orgId,
        bucket: file.bucket,
        path: file.path,
        sha256: file.sha256,
        size: file.size,
        name: file.name,
        open: options.open ?? false,
        ask: options.ask ?? true,
        onProgress: progressChannel((m) => {
          const r = m as { received?: number; total?: number };
          options.onProgress?.(Number(r?.received ?? 0), Number(r?.total ?? 0));
        }),
      }),
    fileToDiskCancel: (id: string) => call("cloud_download_cancel", { id }),
    uploadCreate: (file: UploadFile) =>
      call("cloud_upload_create", {
        orgId: file.orgId,
        bucket: file.bucket,
        pluginId: file.pluginId ?? null,
        sha256: file.sha256,
        size: file.size,
      }),
    uploadOffset: (file: UploadFile, url: string) =>
      call<number>("cloud_upload_offset", {
        orgId: file.orgId,
        bucket: file.bucket,
        pluginId: file.pluginId ?? null,
        sha256: file.sha256,
        size: file.size,
        url,
      }),
    uploadSmall: (file: UploadFile, bytes: Uint8Array) => {
      const headers: Record<string, string> = { "x-tovel-org": file.orgId, "x-tovel-bucket": file.bucket };
      if (file.pluginId) headers["x-tovel-plugin"] = file.pluginId;
      return callEngineRaw("cloud_upload_small", bytes, headers);
    },
    uploadChunk: (url: string, offset: number, bytes: Uint8Array) =>
      callEngineRaw<number>("cloud_upload_chunk", bytes, {
        "x-tovel-upload-url": url,
        "x-tovel-upload-offset": String(offset),
      }),
    mfaStatus: c0("cloud_mfa_status"),
    mfaEnroll: c0("cloud_mfa_enroll"),
    mfaVerify: (code: string) => call("cloud_mfa_verify", { code }),
    mfaUnenroll: (code: string) => call("cloud_mfa_unenroll", { code }),
  },
  caps: {
    listRoots: pid("caps_list_roots"),
    bindRoot: (pluginId: string, alias: string, path: string) => call("caps_bind_root", { pluginId, alias, path }),
    version: (ns: string) => call("caps_version", { ns }),
    notifySend: (pluginId: string, req: unknown) => call("caps_notify_send", { pluginId, req }),
    windowOpen: (pluginId: string, req: unknown) => call("caps_window_open", { pluginId, req }),
    setServerSession: (serverUrl: string | null, token: string | null) =>
      call("set_server_session", { serverUrl, token }),
    setStorageSession: (serverUrl: string | null, token: string | null) =>
      call("set_storage_session", { serverUrl, token }),
    data: {
      get: (pluginId: string, collection: string, id: string) => call("caps_data_get", { pluginId, collection, id }),
      del: (pluginId: string, collection: string, id: string) => call("caps_data_del", { pluginId, collection, id }),
      put: (pluginId: string, collection: string, id: string, body: unknown) =>
        call("caps_data_put", { pluginId, collection, id, body }),
      query: (pluginId: string, collection: string) => call("caps_data_query", { pluginId, collection }),
    },
    knowledge: {
      publish: (pluginId: string, docs: unknown) => call("caps_knowledge_publish", { pluginId, docs }),
      docs: pid("caps_knowledge_docs"),
      folders: pid("caps_knowledge_folders"),
      graph: (pluginId: string, mode: string) => call("caps_knowledge_graph", { pluginId, mode }),
      addFolder: pidPath("caps_knowledge_add_folder"),
      importFile: pidPath("caps_knowledge_import_file"),
      removeDoc: pidId("caps_knowledge_remove_doc"),
      removeFolder: pidId("caps_knowledge_remove_folder"),
    },
    opener: { open: pidPath("caps_opener_open"), reveal: pidPath("caps_opener_reveal") },
    localfs: {
      pickFolderPack: pid("caps_localfs_pick_folder_pack"),
      installArchive: (pluginId: string, subdir: string, format: string, dataB64: string, overwrite: boolean) =>
        call("caps_localfs_install_archive", { pluginId, subdir, format, dataB64, overwrite }),
    },
    substance: {
      available: pid("caps_substance_available"),
      render: (pluginId: string, sbsarB64: string, sizeLog2: number) =>
        call("caps_substance_render", { pluginId, sbsarB64, sizeLog2 }),
      openInPlayer: (pluginId: string, name: string, sbsarB64: string) =>
        call("caps_substance_open_in_player", { pluginId, name, sbsarB64 }),
      renderAsset: (pluginId: string, assetId: string, sizeLog2: number) =>
        call("caps_substance_render_asset", { pluginId, assetId, sizeLog2 }),
      renderServerFile: (pluginId: string, coll: string, fileId: string, sizeLog2: number) =>
        call("caps_substance_render_server_file", { pluginId, coll, fileId, sizeLog2 }),
      openServerFileInPlayer: (pluginId: string, coll: string, fileId: string) =>
        call("caps_substance_open_server_file_in_player", { pluginId, coll, fileId }),
      openServerFileInDesigner: (pluginId: string, coll: string, fileId: string) =>
        call("caps_substance_open_server_file_in_designer", { pluginId, coll, fileId }),
      describe: (pluginId: string, target: unknown) => call("caps_substance_describe", { pluginId, target }),
      cook: (pluginId: string, req: unknown) => call("caps_substance_cook", { pluginId, req }),
      cancel: (pluginId: string, requestId: string) => call("caps_substance_cancel", { pluginId, requestId }),
      openAssetInPlayer: (pluginId: string, assetId: string) =>
        call("caps_substance_open_asset_in_player", { pluginId, assetId }),
    },
    media: {
      status: pid("caps_media_status"),
      setup: (pluginId: string, onMessage: (m: unknown) => void, force: boolean) =>
        call("caps_media_setup", { pluginId, onProgress: progressChannel(onMessage), force }),
      convert: (pluginId: string, url: string, format: string, onMessage: (m: unknown) => void) =>
        call("caps_media_convert", { pluginId, url, format, onProgress: progressChannel(onMessage) }),
    },
    tools: {
      catalog: pid("caps_tools_catalog"),
      install: (pluginId: string, name: string, onMessage: (m: unknown) => void) =>
        call("caps_tools_install", { pluginId, name, onProgress: progressChannel(onMessage) }),
      installCatalog: (pluginId: string, name: string, onMessage: (m: unknown) => void) =>
        call("caps_tools_install_catalog", { pluginId, name, onProgress: progressChannel(onMessage) }),
      runScript: (pluginId: string, name: string) => call("caps_tools_run_script", { pluginId, name }),
      fernWickStatus: (pluginId: string, root: string) => call("caps_tools_fernwick_status", { pluginId, root }),
      fernWickSetup: pid("caps_tools_fernwick_setup"),
    },
    secrets: {
      set: (pluginId: string, name: string, value: string) => call("caps_secrets_set", { pluginId, name, value }),
      has: (pluginId: string, name: string) => call("caps_secrets_has", { pluginId, name }),
      delete: (pluginId: string, name: string) => call("caps_secrets_delete", { pluginId, name }),
      list: pid("caps_secrets_list"),
    },
    http: {
      fetch: (pluginId: string, req: unknown) => call("caps_http_fetch", { pluginId, req }),
      fetchToBlob: (pluginId: string, url: string, auth: unknown) => call("caps_http_fetch_to_blob", { pluginId, url, auth }),
    },
    bookstack: { request: (pluginId: string, req: unknown) => call("caps_bookstack_request", { pluginId, req }) },
    oauth: {
      connect: (pluginId: string, provider: string, config: unknown) =>
        call("caps_oauth_connect", { pluginId, provider, config }),
      status: (pluginId: string, provider: string) => call("caps_oauth_status", { pluginId, provider }),
      disconnect: (pluginId: string, provider: string) => call("caps_oauth_disconnect", { pluginId, provider }),
    },
    bridge: {
      connect: (pluginId: string, target: unknown) => call("caps_bridge_connect", { pluginId, target }),
      send: (pluginId: string, sessionId: string, data: unknown) => call("caps_bridge_send", { pluginId, sessionId, data }),
      close: (pluginId: string, sessionId: string) => call("caps_bridge_close", { pluginId, sessionId }),
      launch: (pluginId: string, name: string) => call("caps_bridge_launch", { pluginId, name }),
    },
    mcp: {
      listTools: (pluginId: string, serverId: string) => call("caps_mcp_list_tools", { pluginId, serverId }),
      call: (pluginId: string, serverId: string, tool: string, args: unknown) =>
        call("caps_mcp_call", { pluginId, serverId, tool, args }),
    },
    schedule: {
      every: (pluginId: string, spec: unknown) => call("caps_schedule_every", { pluginId, spec }),
      cancel: pidId("caps_schedule_cancel"),
      list: pid("caps_schedule_list"),
    },
    webhooks: {
      register: (pluginId: string, name: string) => call("caps_webhooks_register", { pluginId, name }),
      revoke: (pluginId: string, name: string) => call("caps_webhooks_revoke", { pluginId, name }),
      list: pid("caps_webhooks_list"),
    },
    backup: {
      export: pid("caps_backup_export"),
      restore: (pluginId: string, blobId: string) => call("caps_backup_restore", { pluginId, blobId }),
    },
    files: {
      status: pid("caps_files_status"),
      addRoot: pidPath("caps_files_add_root"),
      setLibraryRoot: pidPath("caps_files_set_library_root"),
      removeRoot: pidId("caps_files_remove_root"),
      scan: (pluginId: string, rootId: string, mode: unknown, action: unknown) =>
        call("caps_files_scan", { pluginId, rootId, mode, action }),
      importFiles: (pluginId: string, paths: string[], separate = false) =>
        call("caps_files_import_files", { pluginId, paths, separate }),
      list: (pluginId: string, query: unknown) => call("caps_files_list_assets", { pluginId, query }),
      listGrid: (pluginId: string, query: unknown) => call("caps_files_list_grid", { pluginId, query }),
      getMergedState: pidId("caps_files_get_merged_state"),
      readFile: pidId("caps_files_read_file"),
      filePath: pidId("caps_files_file_path"),
      getAsset: pidId("caps_files_get_asset"),
      setAssetMeta: (pluginId: string, id: string, meta: Args) =>
        call("caps_files_set_asset_meta", { pluginId, id, ...meta }),
      setTags: (pluginId: string, assetIds: string[], add: string[], remove: string[]) =>
        call("caps_files_set_tags", { pluginId, assetIds, add, remove }),
      bakePreview: (pluginId: string, id: string, pngBase64: string, stats: unknown) =>
        call("caps_files_bake_preview", { pluginId, id, pngBase64, stats }),
      extractVideoPoster: (pluginId: string, assetId: string) =>
        call("caps_files_extract_video_poster", { pluginId, assetId }),
      probeMedia: (pluginId: string, assetId: string) => call("caps_files_probe_media", { pluginId, assetId }),
      setSlots: (pluginId: string, id: string, slots: unknown) => call("caps_files_set_slots", { pluginId, id, slots }),
      updateMaterial: (pluginId: string, material: unknown) => call("caps_files_update_material", { pluginId, material }),
      uploadAssetToServer: (
        pluginId: string,
        assetId: string,
        coll: string,
        fileId: string,
        opts: unknown,
        cloudOrg?: string | null,
      ) => call("caps_files_upload_asset_to_server", { pluginId, assetId, coll, fileId, opts, cloudOrg: cloudOrg ?? null }),
      downloadServerFile: (pluginId: string, coll: string, fileId: string, opts: unknown, cloudOrg?: string | null) =>
        call("caps_files_download_server_file", { pluginId, coll, fileId, opts, cloudOrg: cloudOrg ?? null }),
      ingestStart: (pluginId: string, req: unknown) => call("caps_ingest_start", { pluginId, req }),
      ingestList: pid("caps_ingest_list"),
      ingestResume: pid("caps_ingest_resume"),
      ingestCancel: (pluginId: string, jobId: string) => call("caps_ingest_cancel", { pluginId, jobId }),
      ingestRetry: (pluginId: string, jobId: string) => call("caps_ingest_retry", { pluginId, jobId }),
      ingestRemove: (pluginId: string, jobId: string) => call("caps_ingest_remove", { pluginId, jobId }),
      ingestAck: (pluginId: string, jobId: string, itemIds: string[]) =>
        call("caps_ingest_ack", { pluginId, jobId, itemIds }),
    },
    bus: {
      publish: (pluginId: string, topic: string, payload?: unknown) =>
        call("caps_bus_publish", { pluginId, topic, payload: payload ?? null }),
      subscribe: (pluginId: string, topic: string) => call("caps_bus_subscribe", { pluginId, topic }),
      unsubscribe: (pluginId: string, topic: string) => call("caps_bus_unsubscribe", { pluginId, topic }),
      request: (pluginId: string, target: string, method: string, payload?: unknown) =>
        call("caps_bus_request", { pluginId, target, method, payload: payload ?? null }),
      offer: (pluginId: string, datasetId: string, blobId: string, meta?: unknown) =>
        call("caps_bus_offer", { pluginId, datasetId, blobId, meta: meta ?? null }),
      pull: (pluginId: string, source: string, datasetId: string) => call("caps_bus_pull", { pluginId, source, datasetId }),
    },
    llm: {
      available: () => false,
      generate: async (..._args: unknown[]): Promise<never> => {
        throw new AiUnavailableError();
      },
      generateStream: async (..._args: unknown[]): Promise<never> => {
        throw new AiUnavailableError();
      },
    },
  },
};
