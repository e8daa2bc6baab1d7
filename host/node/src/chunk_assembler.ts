// Cuts the bytes read from tavrin's stdout back into the chunks tavrin wrote: the pipe hands them
// over in pieces of its own size, with no boundaries.

export class ChunkAssembler {
  #pieces: Buffer[] = [];
  #pendingBytes = 0;
  #chunkBytes = 0;

  /** Bytes held that do not make a whole chunk (all of them while the chunk size is unknown). */
  get pendingBytes(): number {
    return this.#pendingBytes;
  }

  /** Sets the chunk size and returns the whole chunks that the bytes held so far make. */
  setChunkBytes(chunkBytes: number): Buffer[] {
    this.#chunkBytes = chunkBytes;
    return this.push(Buffer.alloc(0));
  }

  /** Takes bytes and returns the chunks they complete, in order. */
  push(bytes: Buffer): Buffer[] {
    if (bytes.length > 0) {
      this.#pieces.push(bytes);
      this.#pendingBytes += bytes.length;
    }
    if (this.#chunkBytes === 0 || this.#pendingBytes < this.#chunkBytes) {
      return [];
    }
    const all = this.#pieces.length === 1 ? this.#pieces[0]! : Buffer.concat(this.#pieces, this.#pendingBytes);
    const chunks: Buffer[] = [];
    let offset = 0;
    while (all.length - offset >= this.#chunkBytes) {
      chunks.push(all.subarray(offset, offset + this.#chunkBytes));
      offset += this.#chunkBytes;
    }
    const rest = all.subarray(offset);
    this.#pieces = rest.length > 0 ? [rest] : [];
    this.#pendingBytes = rest.length;
    return chunks;
  }

  /** Everything still held, as one buffer, or null when nothing is. */
  flush(): Buffer | null {
    if (this.#pendingBytes === 0) {
      return null;
    }
    const rest = Buffer.concat(this.#pieces, this.#pendingBytes);
    this.#pieces = [];
    this.#pendingBytes = 0;
    return rest;
  }
}
