// Digests of files on disk, computed once per content: a file is read again only when its size, time
// of change or inode differ from the ones its cached digests were taken from. Callers asking for the
// same file at the same time share one read.
import crypto from 'node:crypto';
import fs from 'node:fs';

export class DigestCache {
  constructor(algorithms) {
    this.algorithms = algorithms;
    this.entries = new Map();
  }

  // Resolves to { <algorithm>: lower-case hex } for the file as it is now, given its fresh stat.
  digests(file, stat) {
    const key = `${stat.ino}:${stat.size}:${stat.mtimeMs}:${stat.ctimeMs}`;
    const cached = this.entries.get(file);
    if (cached && cached.key === key) {
      return cached.promise;
    }
    const promise = this.#compute(file);
    this.entries.set(file, { key, promise });
    promise.catch(() => {
      if (this.entries.get(file)?.promise === promise) {
        this.entries.delete(file);
      }
    });
    return promise;
  }

  #compute(file) {
    return new Promise((resolve, reject) => {
      const hashes = this.algorithms.map((algorithm) => crypto.createHash(algorithm));
      fs.createReadStream(file)
        .on('data', (chunk) => hashes.forEach((hash) => hash.update(chunk)))
        .on('error', reject)
        .on('end', () => {
          resolve(Object.fromEntries(this.algorithms.map((algorithm, index) => [algorithm, hashes[index].digest('hex')])));
        });
    });
  }
}
