// One line per answered request: time, service, method, target, status. Query values are written only
// for parameters known to carry nothing secret; codes, tokens, verifiers, states and the like become
// "REDACTED", and the interaction identifiers in the provider's paths are hidden as well.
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

export class RequestLog {
  constructor(file) {
    this.stream = fs.createWriteStream(file, { flags: 'a', mode: 0o600 });
  }

  // Call when a request arrives; the line is written once the answer is finished or the connection
  // closed before that.
  track(service, req, res) {
    const target = redactTarget(req.url ?? '');
    let written = false;
    const write = () => {
      if (written) {
        return;
      }
      written = true;
      const status = res.writableFinished ? String(res.statusCode) : `${res.statusCode} (abgebrochen)`;
      const line = `${new Date().toISOString()} ${service} ${req.method} ${target} ${status}\n`;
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
