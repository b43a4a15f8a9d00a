// The shell's file transfers on its own cloud connection: the engine's
// commands in the desktop program (`cloud_download_to_file` for a save or
// an open, `cloud_file_stream_url` for a stream, the upload commands), the
// browser cloud client in a plain page.
import { cloud } from "./cloud";
import { api } from "./engine-api";
import * as t from "./transfers";

const connection = () => cloud as unknown as t.DownloadConnection & t.UploadConnection;
const openPath = (path: string) => api.opener.open(path);
const revealPath = (path: string) => api.opener.reveal(path);

export const uploadResumable = (target: t.UploadTarget, data: Uint8Array | Blob, options?: t.UploadOptions) =>
  t.uploadResumable(connection(), target, data, options);
export const streamUrl = (file: t.CloudFile) => t.streamUrl(connection(), file);
export const saveOrOpen = (file: t.CloudFile, open: boolean, options?: t.DownloadOptions) =>
  t.saveOrOpen(connection(), file, open, options, openPath, revealPath);
export const download = (file: t.CloudFile, options: t.DownloadOptions, load: () => Promise<Blob>) =>
  t.download(connection(), file, options, load, openPath, revealPath);
