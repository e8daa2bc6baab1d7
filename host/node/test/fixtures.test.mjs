// The host contract's transcripts (host/fixtures): what tavrin wrote on stderr in one run, and how
// it exited, and what the capture had asked for. The Python library's tests run the same
// transcripts against the same expectations:
// the same events (the format, start and stop, the gaps with their frames, cause and track, the "Error: "
// line, lines that are not tavrin's), the same count of log lines, and the same error code.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { describe, test } from 'node:test';

import { captureFailure } from '../dist/esm/capture.js';
import { StderrReader, gapOf } from '../dist/esm/protocol.js';

const directory = new URL('../../fixtures/', import.meta.url);
const names = readdirSync(directory)
  .filter((name) => name.endsWith('.json'))
  .map((name) => name.slice(0, -'.json'.length));

/** The transcript read as a capture reads it: its events in the contract's neutral form, and its outcome. */
function read(name, expected) {
  const events = [];
  let logs = 0;
  // What the capture asked for, which its metadata line must match.
  const asked = {
    sampleRate: expected.asked?.sample_rate,
    stereo: expected.asked?.stereo ?? false,
    microphone: expected.asked?.microphone ?? false,
    echoCancel: expected.asked?.echo_cancel ?? false,
  };
  const seen = { format: undefined, asked, sawStreamStop: false, stopRequested: expected.stop_requested };
  const reader = new StderrReader((event) => {
    switch (event.kind) {
      case 'metadata': {
        seen.format ??= event.format;
        const { sampleRate, channels, bitsPerChannel, isFloat, encoding } = event.format;
        events.push({
          kind: 'metadata',
          sample_rate: sampleRate,
          channels,
          bits_per_channel: bitsPerChannel,
          is_float: isFloat,
          encoding,
        });
        break;
      }
      case 'start':
        events.push({ kind: 'start' });
        break;
      case 'stop':
        seen.sawStreamStop = true;
        events.push({ kind: 'stop' });
        break;
      case 'log': {
        logs += 1;
        const gap = gapOf(event.entry, seen.format);
        if (gap !== undefined && gap.frames > 0) {
          assert.equal(gap.seconds, gap.frames / seen.format.sampleRate);
          const track = gap.track === undefined ? {} : { track: gap.track };
          events.push({ kind: 'gap', frames: gap.frames, cause: gap.cause, ...track });
        }
        break;
      }
      case 'errorLine':
        events.push({ kind: 'error_line', text: event.text });
        break;
      case 'unreadable':
        events.push(event.reason === 'not JSON' ? { kind: 'plain', text: event.line } : { kind: 'unreadable' });
        break;
    }
  });
  reader.write(readFileSync(new URL(`${name}.stderr`, directory), 'utf8'));
  reader.end();
  const failure = captureFailure(
    'tavrin',
    expected.exit.status ?? null,
    expected.exit.signal ?? null,
    reader,
    seen,
  );
  return { events, logs, outcome: failure === undefined ? null : failure.code };
}

describe('the host contract transcripts', () => {
  assert.ok(names.length > 0, 'no transcripts found');
  for (const name of names) {
    test(name, () => {
      const expected = JSON.parse(readFileSync(new URL(`${name}.json`, directory), 'utf8'));
      const got = read(name, expected);
      assert.deepEqual(got.events, expected.events);
      assert.equal(got.logs, expected.logs);
      assert.equal(got.outcome, expected.outcome);
    });
  }
});
