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

// What a GET or HEAD of a file of `size` bytes with this ETag and time of change answers: the whole file
// (200), one range of it (206) or a range beyond its end (416). A Range of one range of bytes is
// honoured ("N-", "N-M", "-N"); several ranges or a malformed one get the whole file, as does a range
// whose If-Range names another ETag or another time than the file's own. Weak ETags never match.
function planFileAnswer(req, size, etag, lastModified) {
  const whole = { status: 200, start: 0, length: size };
  const range = byteRange(req.headers.range, size);
  if (range === undefined || !ifRangeHolds(req.headers['if-range'], etag, lastModified)) {
    return whole;
  }
  if (range === 'unsatisfiable') {
    return { status: 416, start: 0, length: 0 };
  }
  return { status: 206, start: range.start, length: range.end - range.start + 1 };
}

function byteRange(header, size) {
  const match = header === undefined ? null : /^\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*$/i.exec(header);
  if (!match || (match[1] === '' && match[2] === '')) {
    return undefined;
  }
  if (match[1] === '') {
    const suffix = Number(match[2]);
    return suffix === 0 || size === 0 ? 'unsatisfiable' : { start: Math.max(0, size - suffix), end: size - 1 };
  }
  const start = Number(match[1]);
  const end = match[2] === '' ? size - 1 : Math.min(Number(match[2]), size - 1);
  if (start >= size) {
    return 'unsatisfiable';
  }
  return end < start ? undefined : { start, end };
}

function ifRangeHolds(header, etag, lastModified) {
  if (header === undefined) {
    return true;
  }
  const value = header.trim();
  if (value.startsWith('"') || value.startsWith('W/')) {
    return etag !== undefined && value === etag;
  }
  const time = Date.parse(value);
  return !Number.isNaN(time) && time === Math.floor(lastModified.getTime() / 1000) * 1000;
}

// Answers 503 with a Retry-After, as a busy server or proxy does.
export function sendBusy(res, retryAfterSeconds) {
  sendText(res, 503, 'Der Dienst ist gerade überlastet, bitte gleich noch einmal versuchen\n',
    { 'Retry-After': String(retryAfterSeconds) });
}

// Streams a file from disk, whole or the range the request asks for (see planFileAnswer); HEAD gets the
// headers only. `fault(bodyLength)`, when given, is asked for the fate of a GET's body (see faults.mjs):
// a 503 instead, or only the body's first bytes, a hold and a dropped connection.
export async function sendFile(req, res, file, stat, contentType = 'application/octet-stream',
  { headers = {}, fault } = {}) {
  const answer = planFileAnswer(req, stat.size, headers.ETag, stat.mtime);
  const common = { 'Accept-Ranges': 'bytes', 'Last-Modified': stat.mtime.toUTCString(), ...headers };
  if (answer.status === 416) {
    sendText(res, 416, 'Der verlangte Bereich liegt hinter dem Ende der Datei\n',
      { ...common, 'Content-Range': `bytes */${stat.size}` });
    return;
  }
  const fate = req.method === 'GET' ? fault?.(answer.length) : undefined;
  if (fate?.retryAfterSeconds !== undefined) {
    sendBusy(res, fate.retryAfterSeconds);
    return;
  }
  const rangeHeaders = answer.status === 206
    ? { 'Content-Range': `bytes ${answer.start}-${answer.start + answer.length - 1}/${stat.size}` }
    : {};
  res.writeHead(answer.status,
    { 'Content-Type': contentType, 'Content-Length': answer.length, ...common, ...rangeHeaders });
  if (req.method === 'HEAD' || answer.length === 0) {
    res.end();
    return;
  }
  const readStream = (bytes) => fs.createReadStream(file, { start: answer.start, end: answer.start + bytes - 1 });
  if (fate !== undefined) {
    await sendThenDrop(res, readStream(fate.sendBytes), fate.holdMs);
    return;
  }
  try {
    await pipeline(readStream(answer.length), res);
  } catch {
    // The client went away, or the file vanished mid-way: the connection is closed, nothing to answer.
    res.destroy();
  }
}

// Sends what the stream holds (each piece handed to the connection before the next), sends nothing for
// holdMs, then drops the connection, as a line that breaks or stalls in the middle of a body does.
async function sendThenDrop(res, stream, holdMs) {
  const closed = new Promise((resolve) => res.once('close', resolve));
  try {
    for await (const chunk of stream) {
      const written = new Promise((resolve) => res.write(chunk, (error) => resolve(error ? 'closed' : 'written')));
      if (await Promise.race([written, closed.then(() => 'closed')]) === 'closed') {
        return;
      }
    }
    let timer;
    await Promise.race([new Promise((resolve) => { timer = setTimeout(resolve, holdMs); }), closed]);
    clearTimeout(timer);
  } catch {
    // The file could not be read: the connection drops all the same.
  } finally {
    stream.destroy();
    res.destroy();
  }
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
