// Captures with the real binary in a private PipeWire session, of tones and signals played there.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { finished } from 'node:stream/promises';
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
  skipReason,
  stopPlayers,
  toneFile,
  toneLevel,
  untilPlaying,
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
      const file = signalFile(signal);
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

  // tavrin keeps ten seconds of stereo for a reader that stalls; beyond that it drops audio.
  test('a reader that stalls past the buffer gets a gap, and with fillGaps a stream as long as the time that passed', async () => {
    const audio = capture({ binary, stereo: true, chunkDuration: 0.1, fillGaps: true });
    const gaps = [];
    audio.on('gap', (gap) => gaps.push(gap));
    const [startedAt] = await once(audio, 'start');
    const { sampleRate } = audio.format;
    // Nothing reads: the stream's queue fills, then the pipe, then tavrin's buffer, which overflows.
    await sleep(12_500);
    let frames = 0;
    audio.on('data', (chunk) => (frames += chunk.length / 8));
    // tavrin reports the loss once it has written out its backlog.
    for (const deadline = Date.now() + 5000; gaps.length === 0 && Date.now() < deadline;) await sleep(50);
    const stoppedAt = Date.now();
    await audio.stop();
    await finished(audio);

    assert.ok(gaps.length > 0, 'no gap was reported');
    const lost = gaps.reduce((sum, gap) => sum + gap.frames, 0) / sampleRate;
    assert.ok(lost > 1 && gaps.every((gap) => gap.filled), `gaps: ${JSON.stringify(gaps)}`);
    const elapsed = (stoppedAt - startedAt.getTime()) / 1000;
    const streamed = frames / sampleRate;
    assert.ok(
      Math.abs(streamed - elapsed) < 0.5,
      `${streamed} s streamed in ${elapsed} s, ${lost} s of them filled in`,
    );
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
});
