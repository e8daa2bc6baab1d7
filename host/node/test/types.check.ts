// Compiled, never run: the types a TypeScript application sees when it uses the package.
import {
  type AudioFormat,
  type AudioSource,
  type LogEntry,
  TavrinError,
  capture,
  listProcesses,
  watchProcesses,
  wavHeader,
  windowOwner,
} from 'tavrin';

const audio = capture({ sampleRate: 16000, includeProcesses: [4711], signal: AbortSignal.timeout(1000) });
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
audio.on('error', (error) => {
  if (error instanceof TavrinError) {
    const status: number | null = error.exitCode;
    const logs: readonly LogEntry[] = error.errorLogs;
    void [status, logs, error.code, error.errorText];
  }
});

export async function uses(): Promise<void> {
  const format: AudioFormat = await audio.metadata;
  const header: Buffer = wavHeader(format, 0);
  for await (const chunk of audio) {
    void (chunk as Buffer);
  }
  await audio.stop();
  const sources: AudioSource[] = await listProcesses();
  for await (const list of watchProcesses({ intervalMs: 500 })) {
    void (list satisfies AudioSource[]);
  }
  const owner: number | null = await windowOwner(0x200001);
  void [header, sources, owner];
}

// @ts-expect-error a sample rate that is not one of the seven
capture({ sampleRate: 12345 });
// @ts-expect-error process IDs are numbers
capture({ excludeProcesses: ['4711'] });
