// Captures with the real binary in a private PipeWire session, of tones and signals played there.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { finished } from 'node:stream/promises';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { capture, TavrinError } from '../dist/esm/index.js';
import {
  binary,
  channel,
  play,
  randomSignal,
  signalFile,
  samplesOf,
  sessionDaemon,
  silentRuns,
  skipReason,
  stopPlayers,
  toneFile,
  toneLevel,
  untilPlaying,
  withoutLibrary,
} from './support/session.mjs';

// A tone played at 0.5 counts as audible above this level; a tone that is not there stays below
// the silent one. Wide margins: a loaded machine's capture has dropouts.
const audible = 0.15;
const silent = 0.01;

/** Collects the chunks of `audio` from now on. */
function collect(audio) {
  const chunks = [];
  audio.on('data', (chunk) => chunks.push(chunk));
  return chunks;
}

/** The samples of the chunks that arrive during `ms`, after a short settling time. */
async function samplesDuring(audio, chunks, ms) {
  await sleep(400);
  const from = chunks.length;
  await sleep(ms);
  return samplesOf(Buffer.concat(chunks.slice(from)), audio.format);
}

describe('capture', { skip: skipReason }, () => {
  afterEach(stopPlayers);

  test('the default capture announces float mono, carries the tone in whole chunks, and stops cleanly', async () => {
    const player = play(toneFile(440));
    await untilPlaying(player.pid);
    const audio = capture({ binary });
    const events = [];
    for (const name of ['metadata', 'start', 'stop']) audio.on(name, () => events.push(name));
    const logs = [];
    audio.on('log', (entry) => logs.push(entry));
    const chunks = collect(audio);
    assert.deepEqual(await audio.metadata, {
      sampleRate: 48000,
      channels: 1,
      bitsPerChannel: 32,
      isFloat: true,
      encoding: 'pcm_f32le',
      tracks: ['system'],
    });
    const samples = await samplesDuring(audio, chunks, 600);
    assert.ok(toneLevel(samples, 48000, 440) > audible, `440 Hz level ${toneLevel(samples, 48000, 440)}`);
    assert.ok(toneLevel(samples, 48000, 1000) < silent);

    await audio.stop();
    await finished(audio);
    assert.deepEqual(events, ['metadata', 'start', 'stop']);
    // 0.2 s of 48 kHz float mono per chunk.
    assert.deepEqual(new Set(chunks.map((chunk) => chunk.length)), new Set([9600 * 4]));
    assert.equal(logs[0].message, 'Starting Tavrin...');
    assert.ok(logs.some((entry) => entry.message === 'Received SIGINT, initiating graceful shutdown...'));
  });

  test('a converted stereo capture announces 16-bit at the rate asked for, with the tone on both channels', async () => {
    const player = play(toneFile(1000));
    await untilPlaying(player.pid);
    const audio = capture({ binary, sampleRate: 16000, stereo: true, chunkDuration: 0.5 });
    const chunks = collect(audio);
    assert.deepEqual(await audio.metadata, {
      sampleRate: 16000,
      channels: 2,
      bitsPerChannel: 16,
      isFloat: false,
      encoding: 'pcm_s16le',
      tracks: ['system', 'system'],
    });
    const samples = await samplesDuring(audio, chunks, 1000);
    for (const index of [0, 1]) {
      const level = toneLevel(channel(samples, 2, index), 16000, 1000);
      assert.ok(level > audible, `channel ${index}: 1000 Hz level ${level}`);
    }
    await audio.stop();
    // 0.5 s of 16 kHz 16-bit stereo, the converter's tail aside.
    assert.deepEqual(new Set(chunks.slice(0, -1).map((chunk) => chunk.length)), new Set([8000 * 4]));
    assert.equal(chunks.at(-1).length % 4, 0);
  });

  test('an AbortSignal stops the capture and the loop over its chunks ends without an error', async () => {
    const audio = capture({ binary, signal: AbortSignal.timeout(1500) });
    let stopped = false;
    audio.on('stop', () => (stopped = true));
    let bytes = 0;
    for await (const chunk of audio) bytes += chunk.length;
    assert.ok(stopped);
    // About 1.5 s of 48 kHz float mono, less the set-up time.
    assert.ok(bytes >= 48000 * 4 * 0.6, `only ${bytes} bytes`);
  });

  const selections = [
    { name: 'included by its PID', options: (pid) => ({ includeProcesses: [pid] }), heard: 440, unheard: 1000 },
    { name: 'excluded by its PID', options: (pid) => ({ excludeProcesses: [pid] }), heard: 1000, unheard: 440 },
    {
      name: 'included by its application',
      application: 'org.tavrin.NodeTest',
      options: () => ({ includeApps: ['org.tavrin.NodeTest'] }),
      heard: 440,
      unheard: 1000,
    },
  ];
  for (const { name, application, options, heard, unheard } of selections) {
    test(`the player ${name} is ${heard === 440 ? 'the only one heard' : 'not heard'}`, async () => {
      const chosen = play(toneFile(440), application);
      const other = play(toneFile(1000));
      await untilPlaying(chosen.pid);
      await untilPlaying(other.pid);
      const audio = capture({ binary, ...options(chosen.pid) });
      const chunks = collect(audio);
      await audio.metadata;
      const samples = await samplesDuring(audio, chunks, 800);
      await audio.stop();
      assert.ok(toneLevel(samples, 48000, heard) > audible, `${heard} Hz level ${toneLevel(samples, 48000, heard)}`);
      assert.ok(
        toneLevel(samples, 48000, unheard) < silent,
        `${unheard} Hz level ${toneLevel(samples, 48000, unheard)}`,
      );
    });
  }

  // Until the binary buffers for a reader that stalls, it bridges about half a second of stall.
  test(
    'a consumer that pauses for seconds gets every sample of the signal played meanwhile, in order',
    {},
    async () => {
      const signal = randomSignal(20261216, 48000 * 6);
      // A quarter second of silence before the signal: a stream that starts during a capture may
      // play a cycle or two before the capture's links to it are ready (tavrin then says so; the
      // engine's newcomer test holds that). This test is about the reader's pause.
      const file = signalFile(Float32Array.from([...new Float32Array(12000), ...signal]));
      const audio = capture({ binary });
      await audio.metadata;
      const player = play(file);
      // Nothing reads: the stream's queue fills, then the pipe, then tavrin's own buffer.
      await sleep(4000);
      const chunks = [];
      const reading = (async () => {
        for await (const chunk of audio) chunks.push(chunk);
      })();
      await once(player, 'exit');
      await sleep(500);
      await audio.stop();
      await reading;

      const captured = samplesOf(Buffer.concat(chunks), audio.format);
      const start = captured.findIndex(
        (sample, i) => sample === signal[0] && captured[i + 1] === signal[1] && captured[i + 2] === signal[2],
      );
      assert.ok(start >= 0, 'the start of the signal is not in the capture');
      let matching = 0;
      while (matching < signal.length && captured[start + matching] === signal[matching]) ++matching;
      assert.equal(
        matching,
        signal.length,
        `the capture departs from the signal after ${matching} of ${signal.length} samples`,
      );
    },
  );

  // The capture's time kept through what it did not get: a reader that stalls past tavrin's
  // buffer of ten seconds (audio dropped), and an audio server that sends nothing for a while (a
  // stall). With fillGaps the stream at 16 kHz is as long as the time from its start to its stop,
  // within one chunk (tavrin does not write the last chunk's remainder), and the gaps told are the
  // silence put in.
  test('through a reader stalled past the buffer and a stalled server, a 16 kHz stream with fillGaps keeps the time that passed', async () => {
    const player = play(toneFile(440));
    await untilPlaying(player.pid);
    const chunkDuration = 0.2;
    const audio = capture({ binary, sampleRate: 16000, stereo: true, chunkDuration, fillGaps: true });
    const gaps = [];
    audio.on('gap', (gap) => gaps.push(gap));
    const stalls = [];
    audio.on('log', (entry) => entry.message.includes('the capture is stalled') && stalls.push(entry));
    const stopped = once(audio, 'stop');
    const [startedAt] = await once(audio, 'start');
    // Nothing reads: the stream's queue fills (four chunks), then the stream's own buffer and the
    // socket that Node gives a child for its stdout (some four seconds at 16 kHz stereo), then
    // tavrin's buffer, which overflows.
    await sleep(17_500);
    const chunks = collect(audio);
    // tavrin tells the loss once it has written out its backlog.
    for (const deadline = Date.now() + 5000; gaps.length === 0 && Date.now() < deadline; ) await sleep(50);
    await sleep(500);
    const server = sessionDaemon('pipewire');
    process.kill(server, 'SIGSTOP');
    try {
      await sleep(3500);
    } finally {
      process.kill(server, 'SIGCONT');
    }
    for (const deadline = Date.now() + 5000; gaps.length < 2 && Date.now() < deadline; ) await sleep(50);
    await sleep(500);
    await audio.stop();
    const [stoppedAt] = await stopped;
    await finished(audio);

    assert.ok(
      gaps.some((gap) => gap.cause === 'dropped'),
      `no drop was told: ${JSON.stringify(gaps)}`,
    );
    assert.equal(stalls.length, 1, 'the server stall was not told');
    assert.ok(
      gaps.every((gap) => gap.filled),
      `gaps: ${JSON.stringify(gaps)}`,
    );
    const samples = channel(samplesOf(Buffer.concat(chunks), audio.format), 2, 0);
    const elapsed = (stoppedAt.getTime() - startedAt.getTime()) / 1000;
    const streamed = samples.length / 16000;
    assert.ok(
      Math.abs(streamed - elapsed) < chunkDuration,
      `${streamed} s streamed in ${elapsed} s; gaps: ${JSON.stringify(gaps)}`,
    );
    // The tone has no silence of its own: each gap is a run of silence of its length where it was
    // told. A drop's is exactly that long; a stall's may be longer, by the silence that the server
    // mixed for the player while it caught up.
    const runs = silentRuns(samples, 32);
    for (const gap of [...gaps].sort((a, b) => b.frames - a.frames)) {
      const at = runs.findIndex((run) => run >= gap.frames - 2 && (gap.cause === 'server' || run <= gap.frames + 2));
      assert.ok(at >= 0, `no silence for ${JSON.stringify(gap)} among the runs ${JSON.stringify(runs)}`);
      runs.splice(at, 1);
    }
  });

  test('a capture of a PID that plays nothing rejects with what tavrin said', async () => {
    const audio = capture({ binary, includeProcesses: [2147483646] });
    const error = await audio.metadata.then(
      () => assert.fail('metadata resolved'),
      (e) => e,
    );
    assert.ok(error instanceof TavrinError);
    assert.equal(error.code, 'COMMAND_FAILED');
    assert.equal(error.exitCode, 1);
    assert.equal(error.errorText, 'failure');
    assert.match(
      error.message,
      /^Failed to translate process IDs to audio objects \(failed_pids: 2147483646, suggestion: Check that the process IDs exist and are running\); tavrin exited with status 1 \(Error: failure\)$/,
    );
    await assert.rejects(audio.stop(), (e) => e === error);
  });

  test('a format other than the one asked for (libsoxr hidden) is FORMAT_MISMATCH, with none of its audio', async () => {
    const directory = mkdtempSync(join(tmpdir(), 'tavrin-node-no-resampler-'));
    try {
      const wrapper = join(directory, 'tavrin-without-libsoxr');
      writeFileSync(wrapper, `#!/bin/sh\nexec "${withoutLibrary}" libsoxr.so.0 "${binary}" "$@"\n`, { mode: 0o755 });
      const audio = capture({ binary: wrapper, sampleRate: 16000 });
      const chunks = collect(audio);
      const error = await audio.metadata.then(
        () => assert.fail('metadata resolved'),
        (e) => e,
      );
      assert.equal(error.code, 'FORMAT_MISMATCH');
      assert.ok(
        error.message.startsWith(
          'tavrin announced pcm_f32le at 48000 Hz, mono where pcm_s16le at 16000 Hz, mono was asked for ' +
            '(Cannot load the resampler library (library: libsoxr.so.0, ',
        ),
        error.message,
      );
      assert.ok(error.message.includes('Failed to create audio converter, using original format (error: creationFailed)'));
      await assert.rejects(audio.stop(), (e) => e === error);
      assert.deepEqual(chunks, []);
      assert.equal(audio.format, undefined);
    } finally {
      rmSync(directory, { recursive: true, force: true });
    }
  });
});
