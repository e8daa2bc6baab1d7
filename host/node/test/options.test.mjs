// Bad input is refused in the library, at once, with a TypeError or RangeError that names it; no
// process is started for it.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { capture, windowOwner, watchProcesses, listProcesses } from '../dist/esm/index.js';

// A binary that would fail loudly if anything reached it.
const binary = '/nonexistent/tavrin-must-not-run';

describe('capture options', () => {
  const cases = [
    [{ includeProcesses: [0] }, RangeError, 'includeProcesses: 0 is not a process ID'],
    [{ includeProcesses: [-5] }, RangeError, 'includeProcesses: -5 is not a process ID'],
    [{ excludeProcesses: [1.5] }, RangeError, 'excludeProcesses: 1.5 is not a process ID'],
    [{ includeProcesses: [2 ** 31] }, RangeError, 'is not a process ID'],
    [{ includeProcesses: ['1234'] }, TypeError, 'includeProcesses must hold numbers; found string "1234"'],
    [{ includeProcesses: 1234 }, TypeError, 'includeProcesses must be an array of process IDs'],
    [
      { includeProcesses: [1], excludeProcesses: [2] },
      TypeError,
      'Cannot specify both includeProcesses and excludeProcesses',
    ],
    [{ excludeApps: ['org.a'], includeProcesses: [1] }, TypeError, 'Cannot specify both includeProcesses and excludeApps'],
    [{ includeApps: ['org.a'], excludeApps: ['org.b'] }, TypeError, 'Cannot specify both includeApps and excludeApps'],
    [{ includeApps: ['org.a'], excludeHost: true }, TypeError, 'Cannot specify both includeApps and excludeHost'],
    [{ excludeHost: 1 }, TypeError, 'excludeHost must be a boolean, not number'],
    [{ includeApps: 'org.a' }, TypeError, 'includeApps must be an array of application IDs'],
    [{ includeApps: [42] }, TypeError, 'includeApps must hold strings; found number 42'],
    [
      { excludeApps: [''] },
      RangeError,
      'excludeApps: an empty application ID names no application (a listed source whose bundleId is "" has none: capture it by its pids, with excludeProcesses)',
    ],
    [{ includeApps: ['--mute'] }, RangeError, 'includeApps: "--mute" is not an application ID'],
    [
      { sampleRate: 12345 },
      RangeError,
      'sampleRate must be one of 8000, 16000, 22050, 24000, 32000, 44100, 48000; got 12345',
    ],
    [{ sampleRate: '16000' }, TypeError, 'sampleRate must be a number'],
    [{ chunkDuration: 0 }, RangeError, 'chunkDuration must be more than 0 and at most 5 seconds; got 0'],
    [{ chunkDuration: 5.01 }, RangeError, 'got 5.01'],
    [{ chunkDuration: -1 }, RangeError, 'got -1'],
    [{ chunkDuration: Number.NaN }, RangeError, 'got NaN'],
    [{ chunkDuration: '0.2' }, TypeError, 'chunkDuration must be a number of seconds'],
    [{ serverWait: -1 }, RangeError, 'serverWait must be from 0 to 86400 seconds; got -1'],
    [{ serverWait: 86401 }, RangeError, 'got 86401'],
    [{ serverWait: Number.NaN }, RangeError, 'got NaN'],
    [{ serverWait: '10' }, TypeError, 'serverWait must be a number of seconds'],
    [{ mute: 'yes' }, TypeError, 'mute must be a boolean, not string'],
    [{ stereo: 1 }, TypeError, 'stereo must be a boolean, not number'],
    [{ signal: {} }, TypeError, 'signal must be an AbortSignal'],
    [{ binary: '' }, TypeError, 'binary must be a non-empty path'],
    [{ binary: '/opt/tav\0rin' }, TypeError, 'binary must be a path without NUL characters'],
    [{ fillGaps: 1 }, TypeError, 'fillGaps must be a boolean, not number'],
    [{ microphone: 'yes' }, TypeError, 'microphone must be a boolean, not string'],
    [{ microphoneDevice: 7 }, TypeError, 'microphoneDevice must be a string, not number'],
    [{ microphoneDevice: '' }, RangeError, 'microphoneDevice: "" is not an input ID'],
    [{ microphoneDevice: '--mute' }, RangeError, 'microphoneDevice: "--mute" is not an input ID'],
    [{ echoCancel: 'yes', microphone: true }, TypeError, 'echoCancel must be a boolean, not string'],
    [{ echoCancel: true }, TypeError, 'echoCancel needs microphone or microphoneDevice'],
    [{ stopTimeout: 0 }, RangeError, 'stopTimeout must be a positive whole number'],
    [{ samplerate: 16000 }, TypeError, 'Unknown capture option: samplerate'],
    [null, TypeError, 'capture options must be an object'],
  ];
  for (const [options, type, message] of cases) {
    test(`${JSON.stringify(options)} is a ${type.name}`, () => {
      assert.throws(
        () => capture(options === null ? null : { binary, ...options }),
        (error) => {
          assert.equal(error.constructor, type);
          assert.ok(error.message.includes(message), error.message);
          return true;
        },
      );
    });
  }

  test('the edges of the ranges are accepted', async () => {
    for (const options of [
      { chunkDuration: 5 },
      { chunkDuration: 1e-6 },
      { sampleRate: 8000 },
      { includeProcesses: [1, 2 ** 31 - 1] },
      { includeProcesses: [] },
    ]) {
      const audio = capture({ binary, ...options });
      // Accepted options reach the (missing) binary.
      await assert.rejects(audio.metadata, { code: 'BINARY_NOT_FOUND' });
      audio.on('error', () => {});
    }
  });
});

describe('command arguments', () => {
  const cases = [
    [
      'a window ID that is negative',
      () => windowOwner(-1, { binary }),
      RangeError,
      'a window ID is a whole number from 0 to 4294967295; got -1',
    ],
    ['a window ID beyond 32 bits', () => windowOwner(2 ** 32, { binary }), RangeError, 'got 4294967296'],
    ['a window ID as text', () => windowOwner('42', { binary }), TypeError, 'a window ID must be a number'],
    [
      'a watch interval of 0',
      () => watchProcesses({ binary, intervalMs: 0 }),
      RangeError,
      'intervalMs must be a positive whole number',
    ],
    [
      'a watch interval as text',
      () => watchProcesses({ binary, intervalMs: '100' }),
      TypeError,
      'intervalMs must be a number',
    ],
    ['an unknown list option', () => listProcesses({ binray: binary }), TypeError, 'Unknown command option: binray'],
    [
      'a binary path with a NUL character',
      () => watchProcesses({ binary: 'tav\0rin' }),
      TypeError,
      'binary must be a path without NUL characters',
    ],
  ];
  for (const [name, call, type, message] of cases) {
    test(`${name} is a ${type.name}`, async () => {
      // Thrown at once by the synchronous calls, as a rejection by the async ones.
      await assert.rejects(
        async () => call(),
        (error) => {
          assert.equal(error.constructor, type);
          assert.ok(error.message.includes(message), error.message);
          return true;
        },
      );
    });
  }
});
