// Length-prefixed frames on a byte stream: a 4-byte big-endian length, then that many bytes.

export const MAX_FRAME_LENGTH = 512 * 1024 * 1024;

export class FrameTooLarge extends Error {}

export function frame(payload) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(payload.length, 0);
  return Buffer.concat([head, payload]);
}

// Collects stream chunks and hands out each complete frame's payload, in order.
export class FrameReader {
  #chunks = [];
  #buffered = 0;
  #wanted = null;

  constructor(onFrame, maxLength = MAX_FRAME_LENGTH) {
    this.onFrame = onFrame;
    this.maxLength = maxLength;
  }

  push(chunk) {
    this.#chunks.push(chunk);
    this.#buffered += chunk.length;
    while (true) {
      if (this.#wanted === null) {
        if (this.#buffered < 4) return;
        const length = this.#take(4).readUInt32BE(0);
        if (length > this.maxLength) throw new FrameTooLarge(`frame of ${length} bytes exceeds ${this.maxLength}`);
        this.#wanted = length;
      }
      if (this.#buffered < this.#wanted) return;
      const payload = this.#take(this.#wanted);
      this.#wanted = null;
      this.onFrame(payload);
    }
  }

  #take(count) {
    const joined = this.#chunks.length === 1 ? this.#chunks[0] : Buffer.concat(this.#chunks);
    this.#chunks = joined.length > count ? [joined.subarray(count)] : [];
    this.#buffered -= count;
    return joined.subarray(0, count);
  }
}
