// Small answer helpers shared by the world's services.
import fs from 'node:fs';
import { pipeline } from 'node:stream/promises';

export function sendJson(res, status, body, contentType = 'application/json; charset=utf-8') {
  const bytes = Buffer.from(JSON.stringify(body, null, 2));
  res.writeHead(status, { 'Content-Type': contentType, 'Content-Length': bytes.length });
  res.end(bytes);
}

export function sendText(res, status, text, headers = {}) {
  const bytes = Buffer.from(text);
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': bytes.length, ...headers });
  res.end(bytes);
}

export function sendNotFound(res) {
  sendText(res, 404, 'Nicht gefunden\n');
}

export function redirect(res, location, status = 302) {
  res.writeHead(status, { Location: location, 'Content-Length': 0 });
  res.end();
}

// Streams a file from disk; HEAD gets the headers only.
export async function sendFile(req, res, file, stat, contentType = 'application/octet-stream', extraHeaders = {}) {
  res.writeHead(200, {
    'Content-Type': contentType,
    'Content-Length': stat.size,
    'Last-Modified': stat.mtime.toUTCString(),
    ...extraHeaders,
  });
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  try {
    await pipeline(fs.createReadStream(file), res);
  } catch {
    // The client went away, or the file vanished mid-way: the connection is closed, nothing to answer.
    res.destroy();
  }
}

// Announces the whole file but sends only its first `bytes` bytes, then drops the connection, as a network
// failure in the middle of a download would.
export async function sendFileCutOff(res, file, stat, contentType, bytes, extraHeaders = {}) {
  const head = Buffer.alloc(bytes);
  const handle = await fs.promises.open(file, 'r');
  try {
    await handle.read(head, 0, bytes, 0);
  } finally {
    await handle.close();
  }
  res.writeHead(200, {
    'Content-Type': contentType,
    'Content-Length': stat.size,
    'Last-Modified': stat.mtime.toUTCString(),
    ...extraHeaders,
  });
  res.write(head, () => res.destroy());
}

export function sendBytes(req, res, bytes, contentType) {
  res.writeHead(200, { 'Content-Type': contentType, 'Content-Length': bytes.length });
  res.end(req.method === 'HEAD' ? undefined : bytes);
}

// Reads a request body up to a limit; larger bodies reject with a status of 413.
export function readBody(req, limit = 64 * 1024) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(Object.assign(new Error('Anfrage zu groß'), { status: 413 }));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

export function splitTarget(req) {
  const url = new URL(req.url, 'https://world.invalid');
  return { pathname: url.pathname, query: url.searchParams };
}
