// WAV headers for the announced formats, read back by sox.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { wavHeader } from '../dist/esm/index.js';

const directory = mkdtempSync(join(tmpdir(), 'tavrin-node-wav-'));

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
