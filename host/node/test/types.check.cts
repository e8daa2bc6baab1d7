// Compiled, never run: the types a CommonJS application in TypeScript sees (the "require" build).
import tavrin = require('tavrin');

type IsAny<T> = 0 extends 1 & T ? true : false;

const audio = tavrin.capture({ chunkDuration: 0.5 });
audio.on('gap', (gap) => void gap.frames);

export async function uses(): Promise<void> {
  for await (const chunk of audio) {
    const notAny: IsAny<typeof chunk> = false;
    const bytes: Buffer = chunk;
    void [notAny, bytes];
  }
  const error: tavrin.TavrinError | undefined = await audio.stop().then(
    () => undefined,
    (e: unknown) => (e instanceof tavrin.TavrinError ? e : undefined),
  );
  void error?.code;
}
