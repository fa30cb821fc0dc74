// One line per answered request: time, service, method, target, status, and "(abgebrochen)" when the
// connection closed before the answer was complete. A GET line goes on with the byte range asked for and
// the body bytes handed to the connection: "range=bytes=100- sent=4096" ("range=-" without a Range header).
// Query values are written only for parameters known to carry nothing secret; codes, tokens, verifiers,
// states and the like become "REDACTED", and the interaction identifiers in the provider's paths are
// hidden as well.
import fs from 'node:fs';

const PUBLIC_QUERY_KEYS = new Set([
  'resource', 'rel', 'platform', '$filter', 'limit', 'sort', 'subtitle',
  'response_type', 'client_id', 'scope', 'redirect_uri', 'code_challenge_method', 'prompt', 'ui_locales',
]);

const SESSION_PATH = /^(\/interaction|\/auth)\/[^/]+/;

export function redactTarget(rawTarget) {
  const queryStart = rawTarget.indexOf('?');
  const path = queryStart < 0 ? rawTarget : rawTarget.slice(0, queryStart);
  const shownPath = path.replace(SESSION_PATH, '$1/REDACTED');
  if (queryStart < 0) {
    return shownPath;
  }
  const pieces = rawTarget.slice(queryStart + 1).split('&').filter((piece) => piece !== '');
  const shown = pieces.map((piece) => {
    const equals = piece.indexOf('=');
    const rawKey = equals < 0 ? piece : piece.slice(0, equals);
    let key = rawKey;
    try {
      key = decodeURIComponent(rawKey.replace(/\+/g, ' '));
    } catch {
      // A malformed escape: keep the raw key, its value is hidden anyway.
    }
    if (equals < 0) {
      return rawKey;
    }
    return PUBLIC_QUERY_KEYS.has(key) ? piece : `${rawKey}=REDACTED`;
  });
  return `${shownPath}?${shown.join('&')}`;
}

// The Range header as one word of the log line.
function shownRange(header) {
  const range = (header ?? '').replace(/\s+/g, '').slice(0, 100);
  return range === '' ? '-' : range;
}

// Counts the body bytes the answer hands to its connection; a write after the connection closed does not
// count.
function countBody(res) {
  const counter = { bytes: 0 };
  const count = (chunk, encoding) => {
    if (res.destroyed || chunk === undefined || chunk === null || typeof chunk === 'function') {
      return;
    }
    counter.bytes += typeof chunk === 'string'
      ? Buffer.byteLength(chunk, typeof encoding === 'string' ? encoding : 'utf8')
      : chunk.length;
  };
  const { write, end } = res;
  res.write = function countedWrite(chunk, encoding, callback) {
    count(chunk, encoding);
    return write.call(this, chunk, encoding, callback);
  };
  res.end = function countedEnd(chunk, encoding, callback) {
    count(chunk, encoding);
    return end.call(this, chunk, encoding, callback);
  };
  return counter;
}

export class RequestLog {
  constructor(file) {
    this.stream = fs.createWriteStream(file, { flags: 'a', mode: 0o600 });
  }

  // Call when a request arrives; the line is written once the answer is finished or the connection
  // closed before that.
  track(service, req, res) {
    const target = redactTarget(req.url ?? '');
    const body = req.method === 'GET' ? countBody(res) : undefined;
    let written = false;
    const write = () => {
      if (written) {
        return;
      }
      written = true;
      const status = res.writableFinished ? String(res.statusCode) : `${res.statusCode} (abgebrochen)`;
      const transfer = body === undefined ? '' : ` range=${shownRange(req.headers.range)} sent=${body.bytes}`;
      const line = `${new Date().toISOString()} ${service} ${req.method} ${target} ${status}${transfer}\n`;
      this.stream.write(line);
      process.stdout.write(line);
    };
    res.once('finish', write);
    res.once('close', write);
  }

  note(text) {
    const line = `${new Date().toISOString()} ${text}\n`;
    this.stream.write(line);
    process.stdout.write(line);
  }

  close() {
    return new Promise((resolve) => this.stream.end(resolve));
  }
}
