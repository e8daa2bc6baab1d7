// WAV files of the format a capture announces: the header alone, and a writer that streams the
// chunks to a file.

import { type FileHandle, open } from 'node:fs/promises';
import { Writable } from 'node:stream';

import type { AudioFormat } from './protocol.js';

const headerBytes = 44;
const largestRiffSize = 0xffffffff;
const formatPcm = 1;
const formatIeeeFloat = 3;

/**
 * The 44-byte RIFF/WAVE header for `dataBytes` bytes of audio in `format`. Write it before the
 * chunks; when the length is not known in advance, write it with 0 and again over the first 44
 * bytes once the capture has ended (WavWriter does that).
 */
export function wavHeader(format: AudioFormat, dataBytes: number): Buffer {
  if (!Number.isInteger(dataBytes) || dataBytes < 0 || dataBytes > largestRiffSize - (headerBytes - 8)) {
    throw new RangeError(`dataBytes must be a whole number of bytes that fits a WAV file; got ${dataBytes}`);
  }
  const blockAlign = format.channels * (format.bitsPerChannel / 8);
  const header = Buffer.alloc(headerBytes);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(headerBytes - 8 + dataBytes, 4);
  header.write('WAVE', 8, 'ascii');
  header.write('fmt ', 12, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(format.isFloat ? formatIeeeFloat : formatPcm, 20);
  header.writeUInt16LE(format.channels, 22);
  header.writeUInt32LE(format.sampleRate, 24);
  header.writeUInt32LE(format.sampleRate * blockAlign, 28);
  header.writeUInt16LE(blockAlign, 32);
  header.writeUInt16LE(format.bitsPerChannel, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(dataBytes, 40);
  return header;
}

/** The channels of one track; a RangeError when the format has none of it. */
function trackColumns(format: AudioFormat, track: string): number[] {
  const tracks = format.tracks ?? Array<string>(format.channels).fill('system');
  const columns = tracks.flatMap((name, index) => (name === track ? [index] : []));
  if (columns.length === 0) {
    throw new RangeError(`the capture has no ${JSON.stringify(track)} track (its tracks: ${tracks.join(', ')})`);
  }
  return columns;
}

/**
 * A WAV file written as the audio comes: a Writable stream that takes the chunks of a capture
 * (`pipeline(capture, new WavWriter('out.wav', await capture.metadata))`), writes a header with
 * no length first and puts the length into it when the stream finishes. A stream destroyed
 * part-way (a failed capture) still leaves a file whose header counts what was written.
 */
export class WavWriter extends Writable {
  readonly path: string;
  /** The format of the file: the capture's, or with `track` that track's channels alone. */
  readonly format: AudioFormat;
  readonly #source: AudioFormat;
  readonly #columns: number[] | undefined;
  #file: FileHandle | undefined;
  #dataBytes = 0;
  #headerDone = false;

  /**
   * With `options.track` ('system' or 'microphone', see `AudioFormat.tracks`) the file holds that
   * track's channels alone, from the capture's whole chunks all the same: one file per track.
   */
  constructor(path: string, format: AudioFormat, options: { track?: string } = {}) {
    // Checked before the stream exists: a refused writer opens no file.
    const columns = options.track === undefined ? undefined : trackColumns(format, options.track);
    super({ decodeStrings: true });
    if (typeof path !== 'string' || path === '') {
      throw new TypeError('path must be a non-empty string');
    }
    wavHeader(format, 0);
    this.path = path;
    this.#source = format;
    this.#columns = columns;
    this.format =
      columns === undefined
        ? format
        : { ...format, channels: columns.length, tracks: columns.map(() => options.track as string) };
  }

  /** The track's channels of whole frames of the capture's format. */
  #track(chunk: Buffer): Buffer {
    const columns = this.#columns;
    if (columns === undefined) {
      return chunk;
    }
    const sample = this.#source.bitsPerChannel / 8;
    const frame = this.#source.channels * sample;
    const frames = Math.floor(chunk.length / frame);
    const out = Buffer.alloc(frames * columns.length * sample);
    for (let at = 0; at < frames; at++) {
      for (let k = 0; k < columns.length; k++) {
        chunk.copy(out, (at * columns.length + k) * sample, at * frame + columns[k] * sample, at * frame + (columns[k] + 1) * sample);
      }
    }
    return out;
  }

  /** Bytes of audio written so far (the header not counted). */
  get dataBytes(): number {
    return this.#dataBytes;
  }

  /** Frames written so far. */
  get frames(): number {
    return Math.floor(this.#dataBytes / (this.format.channels * (this.format.bitsPerChannel / 8)));
  }

  override _construct(callback: (error?: Error | null) => void): void {
    open(this.path, 'w')
      .then(async (file) => {
        this.#file = file;
        await file.write(wavHeader(this.format, 0), 0, headerBytes, 0);
      })
      .then(() => callback(), callback);
  }

  override _write(whole: Buffer, _encoding: BufferEncoding, callback: (error?: Error | null) => void): void {
    const chunk = this.#track(whole);
    if (headerBytes - 8 + this.#dataBytes + chunk.length > largestRiffSize) {
      callback(
        new RangeError(`${this.path}: a WAV file holds at most ${largestRiffSize - (headerBytes - 8)} bytes of audio`),
      );
      return;
    }
    this.#file!.write(chunk, 0, chunk.length, headerBytes + this.#dataBytes).then(({ bytesWritten }) => {
      this.#dataBytes += bytesWritten;
      callback();
    }, callback);
  }

  override _final(callback: (error?: Error | null) => void): void {
    this.#finishFile().then(() => callback(), callback);
  }

  override _destroy(error: Error | null, callback: (error?: Error | null) => void): void {
    this.#finishFile().then(
      () => callback(error),
      (closeError: Error) => callback(error ?? closeError),
    );
  }

  /** Writes the length into the header (once) and closes the file. */
  async #finishFile(): Promise<void> {
    const file = this.#file;
    this.#file = undefined;
    if (file === undefined) {
      return;
    }
    try {
      if (!this.#headerDone) {
        this.#headerDone = true;
        await file.write(wavHeader(this.format, this.#dataBytes), 0, headerBytes, 0);
      }
    } finally {
      await file.close();
    }
  }
}
