// WAV headers for the announced formats, and files streamed by the writer, read back by sox.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Readable } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import { after, test } from 'node:test';

import { WavWriter, wavHeader } from '../dist/esm/index.js';
import { pattern } from './support/pattern.mjs';

const directory = mkdtempSync(join(tmpdir(), 'tavrin-node-wav-'));
after(() => rmSync(directory, { recursive: true, force: true }));

const formats = [
  {
    format: { sampleRate: 16000, channels: 1, bitsPerChannel: 16, isFloat: false, encoding: 'pcm_s16le' },
    encoding: 'Signed Integer PCM',
  },
  {
    format: { sampleRate: 48000, channels: 2, bitsPerChannel: 32, isFloat: true, encoding: 'pcm_f32le' },
    encoding: 'Floating Point PCM',
  },
];
for (const { format, encoding } of formats) {
  test(`sox reads a ${format.encoding} ${format.channels}-channel file with the header`, () => {
    // Half a second of audio.
    const data = Buffer.alloc((format.sampleRate / 2) * format.channels * (format.bitsPerChannel / 8));
    const path = join(directory, `${format.encoding}-${format.channels}.wav`);
    writeFileSync(path, Buffer.concat([wavHeader(format, data.length), data]));
    const info = spawnSync('soxi', [path], { encoding: 'utf8' });
    assert.equal(info.status, 0, info.stderr);
    assert.match(info.stdout, new RegExp(`Channels\\s*: ${format.channels}\\n`));
    assert.match(info.stdout, new RegExp(`Sample Rate\\s*: ${format.sampleRate}\\n`));
    assert.match(info.stdout, new RegExp(`Precision\\s*: ${format.isFloat ? 25 : 16}-bit\\n`));
    assert.match(info.stdout, /Duration\s*: 00:00:00\.50 /);
    assert.match(info.stdout, new RegExp(`Sample Encoding: 32-bit ${encoding}|Sample Encoding: 16-bit ${encoding}`));
  });
}

test('a length that does not fit a WAV file is a RangeError', () => {
  const format = formats[0].format;
  assert.throws(() => wavHeader(format, 2 ** 32), RangeError);
  assert.throws(() => wavHeader(format, -1), RangeError);
});

/** What soxi says of a file: its samples per channel, channels, rate and encoding. */
function soxi(path) {
  const field = (flag) => {
    const result = spawnSync('soxi', [flag, path], { encoding: 'utf8' });
    assert.equal(result.status, 0, result.stderr);
    return result.stdout.trim();
  };
  return {
    samples: Number(field('-s')),
    channels: Number(field('-c')),
    rate: Number(field('-r')),
    encoding: field('-e'),
  };
}

for (const { format, encoding } of formats) {
  test(`the writer streams ${format.encoding} chunks to a file whose header sox reads with the right length`, async () => {
    const frameBytes = format.channels * (format.bitsPerChannel / 8);
    // 0.2 s chunks, and a shorter last one, as a converted capture ends.
    const chunkBytes = (format.sampleRate / 5) * frameBytes;
    const data = pattern(chunkBytes * 7 + 10 * frameBytes);
    const chunks = [];
    for (let at = 0; at < data.length; at += chunkBytes) chunks.push(data.subarray(at, at + chunkBytes));
    const path = join(directory, `streamed-${format.encoding}.wav`);
    const writer = new WavWriter(path, format);
    await pipeline(Readable.from(chunks), writer);
    assert.deepEqual(soxi(path), {
      samples: data.length / frameBytes,
      channels: format.channels,
      rate: format.sampleRate,
      encoding,
    });
    assert.equal(writer.frames, data.length / frameBytes);
    assert.deepEqual(readFileSync(path).subarray(44), data);
  });
}

test('a writer destroyed part-way (a failed capture) leaves a file that counts what was written', async () => {
  const { format } = formats[0];
  const path = join(directory, 'interrupted.wav');
  const source = new Readable({ objectMode: true, read() {} });
  const writing = pipeline(source, new WavWriter(path, format));
  source.push(pattern(3200));
  source.push(pattern(3200));
  await new Promise((resolve) => setTimeout(resolve, 50));
  source.destroy(new Error('the capture failed'));
  await assert.rejects(writing, /the capture failed/);
  assert.equal(soxi(path).samples, 3200);
});

test('with a track, the file holds that track alone, one file per track', async () => {
  const format = {
    sampleRate: 16000,
    channels: 3,
    bitsPerChannel: 16,
    isFloat: false,
    encoding: 'pcm_s16le',
    tracks: ['system', 'system', 'microphone'],
  };
  const frames = Buffer.from(new Int16Array([1, 2, 3, 4, 5, 6]).buffer);
  for (const [track, samples] of [
    ['system', [1, 2, 4, 5]],
    ['microphone', [3, 6]],
  ]) {
    const path = join(directory, `${track}.wav`);
    await pipeline(Readable.from([frames]), new WavWriter(path, format, { track }));
    const file = readFileSync(path);
    assert.equal(file.readUInt16LE(22), samples.length / 2);
    assert.deepEqual([...new Int16Array(file.buffer.slice(file.byteOffset + 44, file.byteOffset + file.length))], samples);
  }
  assert.throws(() => new WavWriter(join(directory, 'none.wav'), { ...format, tracks: ['system', 'system', 'system'] }, { track: 'microphone' }), RangeError);
});
