// A real tus 1.0.0 server where the cloud storage keeps its resumable
// uploads, in one HTTP server with the object routes the upload commands
// read and delete through. Finished uploads are copied into the object
// store, so read-backs and removals see what tus received.
//
//   node server.mjs DIR     prints the port on its first line
//
// GET /_log answers every request seen so far as JSON lines
// ({method, path, range}); requests must carry a bearer token.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { Server } from "@tus/server";
import { FileStore } from "@tus/file-store";

const dir = process.argv[2];
if (!dir) {
  console.error("usage: node server.mjs DIR");
  process.exit(2);
}
const uploads = path.join(dir, "uploads");
const objects = path.join(dir, "objects");
fs.mkdirSync(uploads, { recursive: true });
fs.mkdirSync(objects, { recursive: true });

const mount = "/storage/v1/upload/resumable";
const objectFile = (bucket, key) => path.join(objects, encodeURIComponent(`${bucket}/${key}`));

const tus = new Server({
  path: mount,
  datastore: new FileStore({ directory: uploads }),
  onUploadCreate: async (_req, upload) => {
    const { bucketName, objectName } = upload.metadata ?? {};
    if (!bucketName || !objectName) {
      throw { status_code: 400, body: JSON.stringify({ message: "bucketName and objectName are required" }) };
    }
    if (fs.existsSync(objectFile(bucketName, objectName))) {
      throw { status_code: 409, body: JSON.stringify({ error: "Duplicate", message: "The resource already exists" }) };
    }
    return {};
  },
  onUploadFinish: async (_req, upload) => {
    const { bucketName, objectName } = upload.metadata;
    fs.copyFileSync(path.join(uploads, upload.id), objectFile(bucketName, objectName));
    return {};
  },
});

const log = [];

function json(res, status, body) {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify(body));
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://local");
  if (url.pathname === "/_log") {
    res.writeHead(200, { "content-type": "application/x-ndjson" });
    res.end(log.map((e) => JSON.stringify(e)).join("\n"));
    return;
  }
  log.push({ method: req.method, path: url.pathname, range: req.headers.range ?? null });
  if (!/^Bearer .+/.test(req.headers.authorization ?? "") || !req.headers.apikey) {
    json(res, 401, { message: "invalid JWT" });
    return;
  }
  if (url.pathname === mount || url.pathname.startsWith(mount + "/")) {
    tus.handle(req, res);
    return;
  }
  const read = "/storage/v1/object/authenticated/";
  if (req.method === "GET" && url.pathname.startsWith(read)) {
    const file = path.join(objects, encodeURIComponent(decodeURIComponent(url.pathname.slice(read.length))));
    if (!fs.existsSync(file)) {
      json(res, 400, { statusCode: "404", error: "not_found", message: "Object not found" });
      return;
    }
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": fs.statSync(file).size });
    fs.createReadStream(file).pipe(res);
    return;
  }
  const remove = "/storage/v1/object/";
  if (req.method === "DELETE" && url.pathname.startsWith(remove)) {
    const bucket = url.pathname.slice(remove.length);
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const removed = [];
      for (const key of JSON.parse(body || "{}").prefixes ?? []) {
        const file = objectFile(bucket, key);
        if (fs.existsSync(file)) {
          fs.rmSync(file);
          removed.push({ name: key });
        }
      }
      json(res, 200, removed);
    });
    return;
  }
  json(res, 404, { message: `no route ${req.method} ${url.pathname}` });
});

server.listen(0, "127.0.0.1", () => {
  console.log(server.address().port);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
