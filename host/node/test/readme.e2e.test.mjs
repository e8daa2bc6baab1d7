// The README's examples, run as written against the real binary while a tone plays; the streaming
// one is ended by Ctrl-C (SIGINT) after two seconds of audio.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, afterEach, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { play, samplesOf, skipReason, stopPlayers, toneFile, toneLevel, untilPlaying } from './support/session.mjs';

const packageRoot = dirname(dirname(fileURLToPath(import.meta.url)));

const examples = [...readFileSync(join(packageRoot, 'README.md'), 'utf8').matchAll(/```js\n([\s\S]*?)```/g)].map(
  (match) => match[1],
);

afterEach(stopPlayers);
const made = [];
after(() => made.forEach((path) => rmSync(path, { recursive: true, force: true })));

/**
 * Runs `example` in an application's directory with the package installed, while a tone plays;
 * `meanwhile` gets the process and the directory. Returns the directory.
 */
async function runExample(example, meanwhile = async () => {}) {
  const directory = mkdtempSync(join(tmpdir(), 'tavrin-node-readme-'));
  made.push(directory);
  mkdirSync(join(directory, 'node_modules'));
  symlinkSync(packageRoot, join(directory, 'node_modules', 'tavrin'));
  writeFileSync(join(directory, 'example.mjs'), example);

  const player = play(toneFile(440));
  await untilPlaying(player.pid);
  const run = spawn(process.execPath, ['example.mjs'], { cwd: directory, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  run.stdout.on('data', (text) => (output += text));
  run.stderr.on('data', (text) => (output += text));
  const closed = new Promise((resolve) => run.on('close', resolve));
  await meanwhile(run, directory);
  const status = await closed;
  assert.equal(status, 0, output);
  return directory;
}

test('the README example records 5 s of 16 kHz mono to a WAV file', { skip: skipReason }, async () => {
  const directory = await runExample(examples[0]);
  const wav = join(directory, 'recording.wav');
  const info = spawnSync('soxi', [wav], { encoding: 'utf8' });
  assert.equal(info.status, 0, info.stderr);
  assert.match(info.stdout, /Channels\s*: 1\n/);
  assert.match(info.stdout, /Sample Rate\s*: 16000\n/);
  assert.match(info.stdout, /Sample Encoding: 16-bit Signed Integer PCM/);
  const seconds = Number(spawnSync('soxi', ['-D', wav], { encoding: 'utf8' }).stdout);
  assert.equal(seconds, 5);
  const format = { bitsPerChannel: 16, isFloat: false };
  const samples = samplesOf(readFileSync(wav).subarray(44 + 16000), format);
  assert.ok(toneLevel(samples, 16000, 440) > 0.15, `440 Hz level ${toneLevel(samples, 16000, 440)}`);
});

test('the README streaming example, ended by Ctrl-C, leaves a WAV file as long as the recording', { skip: skipReason }, async () => {
  const directory = await runExample(examples[1], async (run, directory) => {
    const file = join(directory, 'meeting.wav');
    const deadline = Date.now() + 20_000;
    while ((!existsSync(file) || statSync(file).size < 44 + 48000 * 4 * 2) && Date.now() < deadline) await sleep(100);
    run.kill('SIGINT');
  });
  const wav = join(directory, 'meeting.wav');
  const info = spawnSync('soxi', [wav], { encoding: 'utf8' });
  assert.equal(info.status, 0, info.stderr);
  assert.match(info.stdout, /Channels\s*: 1\n/);
  assert.match(info.stdout, /Sample Encoding: 32-bit Floating Point PCM/);
  // At least the two seconds waited for; the header counts every byte written.
  const seconds = Number(spawnSync('soxi', ['-D', wav], { encoding: 'utf8' }).stdout);
  assert.ok(seconds >= 2 && seconds < 10, `${seconds} s`);
  const data = readFileSync(wav).subarray(44);
  assert.equal(data.length, Math.round(seconds * 48000) * 4);
  const samples = samplesOf(data.subarray(-48000 * 2), { bitsPerChannel: 32, isFloat: true });
  assert.ok(toneLevel(samples, 48000, 440) > 0.15, `440 Hz level ${toneLevel(samples, 48000, 440)}`);
});
