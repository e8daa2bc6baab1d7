// What the end-to-end tests need from the private audio session: the binary, players of known
// signals, and measures of what came back.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { listProcesses, wavHeader } from '../../dist/esm/index.js';

export const binary = process.env.TAVRIN_BINARY;
/** Runs a program with a shared library hidden: `without-library SONAME PROGRAM ARGS...` (needs root). */
export const withoutLibrary = fileURLToPath(new URL('../../../../tests/support/without-library', import.meta.url));
/** Set for tests that need the real binary in a private session: why they cannot run here. */
export const skipReason =
  binary === undefined || process.env.TAVRIN_AUDIO_SESSION === undefined
    ? 'needs TAVRIN_BINARY and a private audio session: run scripts/test, or npm test under scripts/with-test-session'
    : false;

const directory = mkdtempSync(join(tmpdir(), 'tavrin-node-audio-'));
process.on('exit', () => rmSync(directory, { recursive: true, force: true }));
const players = new Set();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** A 48 kHz stereo float WAV of a sine at `frequency`, `seconds` long. */
export function toneFile(frequency, amplitude = 0.5, seconds = 30) {
  const path = join(directory, `tone-${frequency}-${amplitude}-${seconds}.wav`);
  if (existsSync(path)) return path;
  const result = spawnSync('sox', [
    '-n',
    '-r',
    '48000',
    '-c',
    '2',
    '-e',
    'floating-point',
    '-b',
    '32',
    path,
    'synth',
    String(seconds),
    'sine',
    String(frequency),
    'vol',
    String(amplitude),
  ]);
  if (result.status !== 0) throw new Error(`sox failed: ${result.stderr}`);
  return path;
}

/** Seeded pseudo-random floats in [-0.5, 0.5) (mulberry32), the same for the same seed. */
export function randomSignal(seed, count) {
  const samples = new Float32Array(count);
  let state = seed >>> 0;
  for (let i = 0; i < count; ++i) {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    samples[i] = ((t ^ (t >>> 14)) >>> 0) / 2 ** 32 - 0.5;
  }
  return samples;
}

/**
 * A 48 kHz stereo float WAV with `samples` on both channels, then half a second of silence: pw-play
 * leaves out the last few milliseconds of what it plays.
 */
export function signalFile(samples) {
  const path = join(directory, `signal-${samples.length}.wav`);
  const frames = Buffer.alloc((samples.length + 24000) * 8);
  samples.forEach((sample, i) => {
    frames.writeFloatLE(sample, i * 8);
    frames.writeFloatLE(sample, i * 8 + 4);
  });
  const format = { sampleRate: 48000, channels: 2, bitsPerChannel: 32, isFloat: true, encoding: 'pcm_f32le' };
  writeFileSync(path, Buffer.concat([wavHeader(format, frames.length), frames]));
  return path;
}

/**
 * Plays a WAV file with pw-play, or with paplay (a Pulse-API client) announcing `applicationId`; the
 * player is stopped by stopPlayers().
 */
export function play(file, applicationId) {
  const [program, args] =
    applicationId === undefined
      ? ['pw-play', [file]]
      : ['paplay', [`--property=application.id=${applicationId}`, file]];
  const player = spawn(program, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  players.add(player);
  player.on('exit', () => players.delete(player));
  return player;
}

/** Stops every player and waits until they are gone. */
export async function stopPlayers() {
  const exits = [...players].map((player) => new Promise((resolve) => player.once('exit', resolve)));
  for (const player of players) player.kill('SIGTERM');
  await Promise.all(exits);
}

/** Waits until the process list shows `pid` playing. */
export async function untilPlaying(pid, timeoutMs = 10_000) {
  for (const deadline = Date.now() + timeoutMs; Date.now() < deadline; await sleep(100)) {
    const sources = await listProcesses({ binary });
    if (sources.some((source) => source.isPlaying && source.pids.includes(pid))) return sources;
  }
  throw new Error(`process ${pid} did not show up playing within ${timeoutMs} ms`);
}

/** The samples of little-endian float32 or int16 PCM (int16 scaled to [-1, 1)). */
export function samplesOf(bytes, format) {
  const samples = [];
  const size = format.bitsPerChannel / 8;
  for (let offset = 0; offset + size <= bytes.length; offset += size) {
    samples.push(format.isFloat ? bytes.readFloatLE(offset) : bytes.readInt16LE(offset) / 32768);
  }
  return samples;
}

/** The lengths of the runs of at least `least` exact zeros in the one-channel `samples`, in order. */
export function silentRuns(samples, least) {
  const runs = [];
  let run = 0;
  for (const sample of [...samples, 1]) {
    if (sample === 0) {
      run += 1;
    } else {
      if (run >= least) runs.push(run);
      run = 0;
    }
  }
  return runs;
}

/** The process ID of one of the private session's daemons: 'pipewire', 'wireplumber' or 'pipewire-pulse'. */
export function sessionDaemon(name) {
  const pids = readFileSync(join(process.env.TAVRIN_AUDIO_SESSION, 'pids'), 'utf8').split(/\s+/).filter(Boolean);
  // In start order: the session bus, then the daemons.
  const index = ['pipewire', 'wireplumber', 'pipewire-pulse'].indexOf(name) + 1;
  return Number(pids[index]);
}

/** Every `channels`-th sample, starting at `channel`. */
export function channel(samples, channels, index) {
  return samples.filter((_, i) => i % channels === index);
}

/** The amplitude of the sine at `frequency` in `samples` (Goertzel). */
export function toneLevel(samples, sampleRate, frequency) {
  const coefficient = 2 * Math.cos((2 * Math.PI * frequency) / sampleRate);
  let previous = 0;
  let beforePrevious = 0;
  for (const sample of samples) {
    const current = sample + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  const power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
  return (2 * Math.sqrt(Math.max(power, 0))) / samples.length;
}
