// The one-shot commands: the process list (once or watched), screen access and a window's owner.

import { type ChildProcessByStdio, spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import type { Readable } from 'node:stream';

import { findBinary } from './binary.js';
import { TavrinError, exitFailure, isServerUnreachable, serverUnavailable, spawnFailure } from './errors.js';
import { type CommandOptions, type WatchOptions, checkWindowId, commandOptions, watchSettings } from './options.js';
import { StderrReader, isMessage } from './protocol.js';

/** An application that uses audio, with every audio client process it owns. */
export interface AudioSource {
  pids: number[];
  name: string;
  bundleId: string;
  isPlaying: boolean;
}

// A one-shot command answers at once; the window owner waits up to five seconds for the X server,
// and the screen-access check on Wayland up to five seconds for the desktop portal.
const commandTimeoutMs = 15_000;
// A screen-access request on Wayland waits for the user in the desktop portal's dialog, for up to
// two minutes (tavrin then dismisses it), after steps of up to five seconds each.
const requestTimeoutMs = 180_000;

interface Answer {
  exitCode: number | null;
  stdout: string;
  stderr: StderrReader;
}

function binaryOrThrow(binary: string | undefined): string {
  const resolved = findBinary(binary);
  if (resolved instanceof TavrinError) {
    throw resolved;
  }
  return resolved;
}

function startFailure(binary: string, error: unknown): TavrinError {
  return new TavrinError('SPAWN_FAILED', `could not start tavrin (${binary}): ${String(error)}`, {
    binary,
    cause: error,
  });
}

function run(binary: string, args: string[], timeoutMs: number = commandTimeoutMs): Promise<Answer> {
  return new Promise((resolve, reject) => {
    let child: ChildProcessByStdio<null, Readable, Readable>;
    try {
      child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    } catch (error) {
      reject(startFailure(binary, error));
      return;
    }
    const stderr = new StderrReader(() => {});
    let stdout = '';
    let spawnError: TavrinError | undefined;
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, timeoutMs);
    child.on('error', (error: NodeJS.ErrnoException) => {
      spawnError ??= spawnFailure(binary, error);
    });
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text: string) => (stdout += text));
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text: string) => stderr.write(text));
    child.stderr.on('end', () => stderr.end());
    child.on('close', (exitCode: number | null, signal: NodeJS.Signals | null) => {
      clearTimeout(timer);
      if (spawnError !== undefined) {
        reject(spawnError);
      } else if (timedOut) {
        reject(
          new TavrinError('KILLED', `tavrin ${args[0]} did not answer within ${timeoutMs} ms, and was killed`, {
            binary,
          }),
        );
      } else if (signal !== null) {
        reject(exitFailure(binary, exitCode, signal, stderr, `during ${args[0]}`));
      } else {
        resolve({ exitCode, stdout, stderr });
      }
    });
  });
}

function unexpectedAnswer(binary: string, args: string[], answer: Answer): TavrinError {
  const { exitCode, stderr } = answer;
  if (stderr.errorText !== undefined || stderr.errorLogs.length > 0 || exitCode === 126 || exitCode === 127) {
    return exitFailure(binary, exitCode, null, stderr, `during ${args[0]}`);
  }
  const foreign = stderr.otherLines.length === 0 ? '' : `; stderr: ${stderr.otherLines.join(' | ')}`;
  return new TavrinError(
    'PROTOCOL',
    `tavrin ${args.join(' ')} gave an answer that cannot be read (exit status ${exitCode}): ${JSON.stringify(answer.stdout)}${foreign}`,
    { binary, exitCode, stderrLines: stderr.otherLines },
  );
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isSource(value: unknown): value is AudioSource {
  const source = value as AudioSource;
  return (
    typeof value === 'object' &&
    value !== null &&
    Array.isArray(source.pids) &&
    source.pids.every((pid) => Number.isInteger(pid)) &&
    typeof source.name === 'string' &&
    typeof source.bundleId === 'string' &&
    typeof source.isPlaying === 'boolean'
  );
}

function sourcesOf(line: string): AudioSource[] | undefined {
  const list = parseJson(line) as { sources?: unknown } | undefined;
  if (typeof list !== 'object' || list === null || !Array.isArray(list.sources) || !list.sources.every(isSource)) {
    return undefined;
  }
  return list.sources;
}

/**
 * The applications that use audio, playing ones first. Rejects with a TavrinError
 * (AUDIO_SERVER_UNAVAILABLE) when no audio server answers: an empty list means that nothing uses audio.
 */
export async function listProcesses(options: CommandOptions = {}): Promise<AudioSource[]> {
  const binary = binaryOrThrow(commandOptions(options).binary);
  const args = ['--list-processes'];
  const answer = await run(binary, args);
  // tavrin writes an empty list when it cannot reach the server, and says why on stderr.
  if (answer.stderr.errorLogs.some(isServerUnreachable)) {
    throw serverUnavailable(binary, answer.exitCode, answer.stderr, 'for the process list');
  }
  const sources = answer.exitCode === 0 ? sourcesOf(answer.stdout.trim()) : undefined;
  if (sources === undefined) {
    throw unexpectedAnswer(binary, args, answer);
  }
  return sources;
}

/** An input that a capture can take as its microphone (`microphoneDevice`). */
export interface Microphone {
  id: string;
  name: string;
  isDefault: boolean;
}

function microphonesOf(line: string): Microphone[] | undefined {
  const list = parseJson(line) as { microphones?: unknown } | undefined;
  const valid = (value: unknown): value is Microphone => {
    const input = value as Microphone;
    return (
      typeof value === 'object' &&
      value !== null &&
      typeof input.id === 'string' &&
      typeof input.name === 'string' &&
      typeof input.isDefault === 'boolean'
    );
  };
  if (typeof list !== 'object' || list === null || !Array.isArray(list.microphones) || !list.microphones.every(valid)) {
    return undefined;
  }
  return list.microphones;
}

/**
 * The inputs a capture can take as its microphone; listing opens none. Rejects with a TavrinError
 * when no audio server answers or the audio system cannot list them.
 */
export async function listMicrophones(options: CommandOptions = {}): Promise<Microphone[]> {
  const binary = binaryOrThrow(commandOptions(options).binary);
  const args = ['--list-microphones'];
  const answer = await run(binary, args);
  if (answer.stderr.errorLogs.some(isServerUnreachable)) {
    throw serverUnavailable(binary, answer.exitCode, answer.stderr, 'for the microphone list');
  }
  const microphones = answer.exitCode === 0 ? microphonesOf(answer.stdout.trim()) : undefined;
  if (microphones === undefined) {
    throw unexpectedAnswer(binary, args, answer);
  }
  return microphones;
}

/**
 * The process list now and again whenever it changes, until the signal aborts (the iteration then
 * ends) or the loop leaves early. A tavrin that ends on its own, or that cannot reach the audio
 * server, is a TavrinError thrown by the iteration; so is a binary that cannot be found.
 */
export function watchProcesses(options: WatchOptions = {}): AsyncIterableIterator<AudioSource[]> {
  const settings = watchSettings(options);
  return watch(settings.binary, settings.intervalMs, settings.signal);
}

async function* watch(
  explicitBinary: string | undefined,
  intervalMs: number,
  signal: AbortSignal | undefined,
): AsyncIterableIterator<AudioSource[]> {
  if (signal?.aborted === true) {
    return;
  }
  const binary = binaryOrThrow(explicitBinary);
  const args = ['--watch-processes', '--watch-interval', String(intervalMs)];
  let child: ChildProcessByStdio<null, Readable, Readable>;
  try {
    child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (error) {
    throw startFailure(binary, error);
  }
  let failure: TavrinError | undefined;
  let ended = false;
  const end = (): void => {
    ended = true;
    child.kill('SIGTERM');
  };
  // A server that went after it answered is waited for: tavrin connects again when one answers
  // (a restart) and writes the list again when it changed.
  let lost = false;
  const stderr = new StderrReader((event) => {
    if (event.kind === 'log' && isMessage(event.entry, 'server_lost')) {
      lost = true;
    }
    if (event.kind === 'log' && isServerUnreachable(event.entry) && !lost && failure === undefined) {
      // tavrin goes on trying; the watch ends here, with the reason.
      failure = serverUnavailable(binary, null, stderr, 'while watching the process list');
      end();
    }
  });
  let spawnError: TavrinError | undefined;
  child.on('error', (error: NodeJS.ErrnoException) => {
    spawnError ??= spawnFailure(binary, error);
  });
  const closed = new Promise<[number | null, NodeJS.Signals | null]>((resolve) =>
    child.on('close', (code: number | null, exitSignal: NodeJS.Signals | null) => resolve([code, exitSignal])),
  );
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text: string) => stderr.write(text));
  child.stderr.on('end', () => stderr.end());
  signal?.addEventListener('abort', end, { once: true });
  const lines = createInterface({ input: child.stdout, crlfDelay: Infinity });
  try {
    for await (const line of lines) {
      // tavrin logs a failure before it writes the list that follows from it: its stderr, written
      // first, is read by the next turn of the event loop.
      await new Promise((resolve) => setImmediate(resolve));
      if (failure !== undefined) {
        throw failure;
      }
      if (ended) {
        break;
      }
      const sources = sourcesOf(line);
      if (sources === undefined) {
        throw new TavrinError('PROTOCOL', `tavrin --watch-processes wrote a line that is not a process list: ${line}`, {
          binary,
        });
      }
      yield sources;
    }
    const [code, exitSignal] = await closed;
    if (spawnError !== undefined) {
      throw spawnError;
    }
    if (failure !== undefined) {
      throw failure;
    }
    if (!ended) {
      throw exitFailure(binary, code, exitSignal, stderr, 'while watching the process list');
    }
  } finally {
    signal?.removeEventListener('abort', end);
    if (child.exitCode === null && child.signalCode === null) {
      end();
    }
    lines.close();
  }
}

async function screenAccess(flag: string, options: CommandOptions): Promise<boolean> {
  const binary = binaryOrThrow(commandOptions(options).binary);
  const answer = await run(binary, [flag], flag === '--request-screen-access' ? requestTimeoutMs : commandTimeoutMs);
  const granted = (parseJson(answer.stdout.trim()) as { granted?: unknown } | undefined)?.granted;
  // The exit status carries the same answer: 0 granted, 1 not.
  if (typeof granted !== 'boolean' || answer.exitCode !== (granted ? 0 : 1)) {
    throw unexpectedAnswer(binary, [flag], answer);
  }
  return granted;
}

/**
 * Whether tavrin may capture the screen, asked without showing anything to the user.
 *
 * On X11: true when the X server that DISPLAY names answers (X11 has no per-application
 * permission). On Wayland (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland): always false, since
 * the desktop portal asks the user at each capture and grants nothing ahead of one; tavrin's info
 * line on stderr says whether the portal will ask or why no capture is possible (no session bus, no
 * portal, no ScreenCast interface).
 */
export function checkScreenAccess(options: CommandOptions = {}): Promise<boolean> {
  return screenAccess('--check-screen-access', options);
}

/**
 * Whether tavrin may capture the screen, asking the user where the system can.
 *
 * On X11: the same answer as checkScreenAccess(), with no prompt. On Wayland: runs the desktop
 * portal's screen-cast request, which may show its dialog; true when the user chose a screen or
 * window, false when the user cancelled, left the dialog for two minutes, or there is no portal.
 * tavrin closes the portal session before it answers. May take as long as the user does (the
 * library waits up to three minutes).
 */
export function requestScreenAccess(options: CommandOptions = {}): Promise<boolean> {
  return screenAccess('--request-screen-access', options);
}

/**
 * The process ID that owns the X11 window `id`, or null when none is known. On Wayland the IDs are
 * XWayland's windows, which have owners as on X11; Wayland's own windows have no such IDs.
 */
export async function windowOwner(id: number, options: CommandOptions = {}): Promise<number | null> {
  checkWindowId(id);
  const binary = binaryOrThrow(commandOptions(options).binary);
  const args = ['--window-owner', String(id)];
  const answer = await run(binary, args);
  const ownerPid = (parseJson(answer.stdout.trim()) as { ownerPid?: unknown } | undefined)?.ownerPid;
  if (answer.exitCode === 0 && Number.isInteger(ownerPid) && (ownerPid as number) > 0) {
    return ownerPid as number;
  }
  if (answer.exitCode === 1 && ownerPid === null) {
    return null;
  }
  throw unexpectedAnswer(binary, args, answer);
}
