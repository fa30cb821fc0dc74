// Failures a test can ask the world for, so the launcher's handling of them can be watched from outside:
// a download cut off once, a flaky line that cuts downloads and answers 503 now and then, and one download
// that stalls. Only answers that would carry a body (a 200 or 206 of a file, a 207 of a listing) fail.
import crypto from 'node:crypto';

// What a 503 asks the client to wait, in seconds.
export const RETRY_AFTER_SECONDS = 1;
// The same request (method and path) fails at most this often in a row; the next one is answered in full.
export const MAX_FAILURES_IN_A_ROW = 2;
// The stall takes the first download whose body has at least this many bytes.
export const STALL_MIN_BYTES = 16 * 1024;
// The share of the downloads a flaky line hits that are answered 503; the others are cut off.
const BUSY_SHARE_OF_DOWNLOAD_HITS = 0.25;

// The fate of one answer: undefined to answer in full, or
//   { retryAfterSeconds }      answer 503 with this Retry-After instead
//   { sendBytes, holdMs }      send that many bytes of the body (at least one, never all), then nothing
//                              for holdMs, then drop the connection
export class Faults {
  // dropAfter: the first download with a body larger than this is cut off after this many bytes
  // (undefined: none); flakyRate: the share of downloads and listings that fail (0..1); seed: makes the
  // flaky line's choices repeatable; stallSeconds: how long the stalled download holds (undefined: none).
  constructor({ dropAfter, flakyRate = 0, seed = 0, stallSeconds } = {}) {
    this.dropAfter = dropAfter;
    this.flakyRate = flakyRate;
    this.seed = seed;
    this.stallMs = stallSeconds === undefined ? undefined : stallSeconds * 1000;
    this.requests = new Map(); // "<method> <path>" → how many came so far
    this.failuresInARow = new Map(); // "<method> <path>" → failures since the last full answer
  }

  // A GET of a file: path names it the same way in every world (space id and segments), bodyLength is
  // the length of the answer's body (the whole file or the range asked for).
  forDownload(path, bodyLength) {
    return this.#decide(`GET ${path}`, (hit, kind, point) => {
      if (this.dropAfter !== undefined && bodyLength > this.dropAfter) {
        const sendBytes = this.dropAfter;
        this.dropAfter = undefined;
        return { sendBytes, holdMs: 0 };
      }
      if (this.stallMs !== undefined && bodyLength >= STALL_MIN_BYTES) {
        const holdMs = this.stallMs;
        this.stallMs = undefined;
        return { sendBytes: Math.floor(bodyLength / 2), holdMs };
      }
      if (hit < this.flakyRate) {
        return bodyLength < 2 || kind < BUSY_SHARE_OF_DOWNLOAD_HITS
          ? { retryAfterSeconds: RETRY_AFTER_SECONDS }
          : { sendBytes: 1 + Math.floor(point * (bodyLength - 1)), holdMs: 0 };
      }
      return undefined;
    });
  }

  // A PROPFIND of a file or folder.
  forListing(path) {
    return this.#decide(`PROPFIND ${path}`,
      (hit) => (hit < this.flakyRate ? { retryAfterSeconds: RETRY_AFTER_SECONDS } : undefined));
  }

  // Counts the request, and lets `choose` pick its fate from three numbers in [0, 1) that depend only on
  // the seed, the request and how many of the same came before, so the same requests in the same order per
  // path meet the same failures whatever other requests run beside them.
  #decide(key, choose) {
    const count = this.requests.get(key) ?? 0;
    this.requests.set(key, count + 1);
    if ((this.failuresInARow.get(key) ?? 0) >= MAX_FAILURES_IN_A_ROW) {
      this.failuresInARow.delete(key);
      return undefined;
    }
    const digest = crypto.createHash('sha256').update(`${this.seed}\n${key}\n${count}`).digest();
    const fraction = (offset) => digest.readUInt32BE(offset) / 2 ** 32;
    const fate = choose(fraction(0), fraction(4), fraction(8));
    if (fate) {
      this.failuresInARow.set(key, (this.failuresInARow.get(key) ?? 0) + 1);
    } else {
      this.failuresInARow.delete(key);
    }
    return fate;
  }
}
