// Compiled, never run: the types a TypeScript application sees when it uses the package as an ES module.
import { once } from 'node:events';
import { pipeline } from 'node:stream/promises';

import {
  type AudioFormat,
  type AudioSource,
  type Gap,
  type LogEntry,
  TavrinError,
  type TavrinErrorCode,
  WavWriter,
  asarUnpackedPath,
  capture,
  listProcesses,
  resolveBinary,
  watchProcesses,
  wavHeader,
  windowOwner,
} from 'tavrin';

/** true only when T is any: the checks below fail to compile if an item is typed any. */
type IsAny<T> = 0 extends 1 & T ? true : false;

const audio = capture({
  sampleRate: 16000,
  includeProcesses: [4711],
  signal: AbortSignal.timeout(1000),
  fillGaps: true,
});
audio.on('metadata', (format) => {
  const rate: number = format.sampleRate;
  const encoding: 'pcm_f32le' | 'pcm_s16le' = format.encoding;
  void [rate, encoding];
});
audio.on('log', (entry) => {
  const level: 'info' | 'error' | 'debug' = entry.level;
  const context: Record<string, string> | undefined = entry.context;
  void [level, context];
});
audio.on('data', (chunk) => {
  const bytes: Buffer = chunk;
  void bytes;
});
audio.on('start', (at) => void at.getTime());
audio.once('stop', (at) => void at.toISOString());
const onGap = (gap: Gap): void => {
  const frames: number = gap.frames;
  const filled: boolean = gap.filled;
  void [frames, filled, gap.seconds, gap.timestamp.getTime()];
};
audio.addListener('gap', onGap);
audio.prependListener('gap', onGap);
audio.off('gap', onGap);
audio.removeListener('gap', onGap);
audio.on('error', (error) => {
  if (error instanceof TavrinError) {
    const status: number | null = error.exitCode;
    const logs: readonly LogEntry[] = error.errorLogs;
    const lines: readonly string[] = error.stderrLines;
    const code: TavrinErrorCode = error.code;
    void [status, logs, lines, code, error.errorText];
  }
});
// @ts-expect-error a 'gap' listener gets a Gap, not a format
audio.off('gap', (format: AudioFormat) => void format);
// @ts-expect-error 'metadata' listeners get the format
audio.addListener('metadata', (chunk: Buffer) => void chunk);

export async function uses(): Promise<void> {
  const format: AudioFormat = await audio.metadata;
  const header: Buffer = wavHeader(format, 0);
  for await (const chunk of audio) {
    const notAny: IsAny<typeof chunk> = false;
    const bytes: Buffer = chunk;
    void [notAny, bytes];
  }
  const read = audio.read();
  const readNotAny: IsAny<typeof read> = false;
  const readBuffer: Buffer | null = read;
  await audio.stop();
  {
    await using scoped = capture({ stereo: true });
    void scoped.pid;
  }
  const writer: WavWriter = new WavWriter('out.wav', format);
  await pipeline(audio, writer);
  await once(audio, 'close');
  audio.on('custom', (value: number) => void value);
  const frames: number = writer.frames;
  const sources: AudioSource[] = await listProcesses();
  for await (const list of watchProcesses({ intervalMs: 500 })) {
    void (list satisfies AudioSource[]);
  }
  const owner: number | null = await windowOwner(0x200001);
  const binary: string = resolveBinary();
  const unpacked: string = asarUnpackedPath(binary);
  void [header, readNotAny, readBuffer, frames, sources, owner, unpacked];
}

// @ts-expect-error a sample rate that is not one of the seven
capture({ sampleRate: 12345 });
// @ts-expect-error process IDs are numbers
capture({ excludeProcesses: ['4711'] });
capture({ includeApps: ['org.example.Meeting'], mute: true });
// @ts-expect-error application IDs are strings
capture({ excludeApps: [4711] });
