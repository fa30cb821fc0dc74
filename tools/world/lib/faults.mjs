// Failures a test can ask the world for, so the launcher's handling of them can be watched from outside.

// Cuts off the first download of a file larger than `afterBytes` (undefined: never); every later download
// is whole again.
export class DownloadDrop {
  constructor(afterBytes) {
    this.afterBytes = afterBytes;
  }

  // How many bytes of a file of this size to send before the connection drops, or undefined to send it
  // whole. Arming is used up by the first download it cuts.
  take(size) {
    if (this.afterBytes === undefined || size <= this.afterBytes) {
      return undefined;
    }
    const bytes = this.afterBytes;
    this.afterBytes = undefined;
    return bytes;
  }
}
