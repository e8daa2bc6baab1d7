// A WAV header for the format a capture announces, so that its chunks can be written to a .wav file.

import type { AudioFormat } from './protocol.js';

const headerBytes = 44;
const largestRiffSize = 0xffffffff;
const formatPcm = 1;
const formatIeeeFloat = 3;

/**
 * The 44-byte RIFF/WAVE header for `dataBytes` bytes of audio in `format`. Write it before the
 * chunks; when the length is not known in advance, write it with 0 and again over the first 44
 * bytes once the capture has ended.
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
