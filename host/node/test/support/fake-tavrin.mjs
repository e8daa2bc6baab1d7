// A stand-in for the tavrin binary that plays a script of stderr lines, stdout bytes, waits and
// exits, for the cases the real binary cannot be made to show on demand. Usage:
//   node fake-tavrin.mjs '<script as JSON>' [tavrin arguments...]
// Steps: ["stdout", text] and ["line", text] write a line on stdout or stderr; ["envelope", type, data?] writes a JSON envelope;
// ["audio", bytes, piece, report?] writes the next bytes of the counting pattern (see pattern.mjs)
// in writes of `piece` bytes, with a debug line "wrote N" after each when `report` is true; ["pidfile", path] writes the process ID there; ["sleep", ms]; ["waitForSigint"]; ["exit", status]; ["kill", signal].
import { writeFileSync, writeSync } from 'node:fs';

import { patternByte } from './pattern.mjs';

const script = JSON.parse(process.argv[2]);
let sigint = false;
process.on('SIGINT', () => {
  sigint = true;
});
if (script.ignoreSigint) {
  process.removeAllListeners('SIGINT');
  process.on('SIGINT', () => {});
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let written = 0;

function writeAll(fd, buffer) {
  let offset = 0;
  while (offset < buffer.length) {
    try {
      offset += writeSync(fd, buffer, offset);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
    }
  }
}

for (const [kind, ...args] of script.steps) {
  if (kind === 'stdout') {
    writeAll(1, Buffer.from(`${args[0]}\n`));
  } else if (kind === 'pidfile') {
    writeFileSync(args[0], String(process.pid));
  } else if (kind === 'line') {
    writeAll(2, Buffer.from(`${args[0]}\n`));
  } else if (kind === 'envelope') {
    const envelope = { timestamp: new Date().toISOString(), message_type: args[0] };
    if (args[1] !== undefined) envelope.data = args[1];
    writeAll(2, Buffer.from(`${JSON.stringify(envelope)}\n`));
  } else if (kind === 'audio') {
    const [count, piece, report] = args;
    for (let done = 0; done < count; done += piece) {
      const bytes = Buffer.alloc(Math.min(piece, count - done));
      for (let i = 0; i < bytes.length; ++i) bytes[i] = patternByte(written + i);
      written += bytes.length;
      writeAll(1, bytes);
      if (report)
        writeAll(
          2,
          Buffer.from(`${JSON.stringify({ message_type: 'debug', data: { message: `wrote ${written}` } })}\n`),
        );
    }
  } else if (kind === 'sleep') {
    await sleep(args[0]);
  } else if (kind === 'waitForSigint') {
    while (!sigint) await sleep(10);
  } else if (kind === 'exit') {
    process.exit(args[0]);
  } else if (kind === 'kill') {
    process.kill(process.pid, args[0]);
    await sleep(10_000);
  }
}
