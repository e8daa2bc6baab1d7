// The one error type of the library: what went wrong with the tavrin process, in words and in fields.

/** Severity of a log line that tavrin wrote on stderr. */
export type LogLevel = 'info' | 'error' | 'debug';

/** One log line of tavrin. */
export interface LogEntry {
  level: LogLevel;
  message: string;
  /** Extra facts about the event; every value is text. Absent when tavrin gave none. */
  context?: Record<string, string>;
  timestamp: Date;
}

/** What kind of failure a TavrinError reports. */
export type TavrinErrorCode =
  /** No binary at the given path, or none found next to the package or on PATH. */
  | 'BINARY_NOT_FOUND'
  /** The binary exists but cannot be executed. */
  | 'BINARY_NOT_EXECUTABLE'
  /** The process could not be started for another reason. */
  | 'SPAWN_FAILED'
  /** tavrin reported a failure (exit status 1, usually after an "Error: " line). */
  | 'COMMAND_FAILED'
  /** tavrin exited before it finished what it was asked to do, without reporting a failure. */
  | 'EXITED_EARLY'
  /** The process was ended by a signal other than the one used to stop it. */
  | 'KILLED'
  /** tavrin did not exit in time after it was asked to stop, and was killed. */
  | 'STOP_TIMEOUT'
  /** tavrin wrote something the library cannot read. */
  | 'PROTOCOL';

export interface TavrinErrorDetails {
  binary?: string;
  exitCode?: number | null;
  signal?: NodeJS.Signals | null;
  errorText?: string;
  errorLogs?: LogEntry[];
  cause?: unknown;
}

/** A failure of the tavrin process: it could not start, it failed, or it ended unexpectedly. */
export class TavrinError extends Error {
  override readonly name = 'TavrinError';
  readonly code: TavrinErrorCode;
  /** The binary that was run. */
  readonly binary: string | undefined;
  /** The exit status, or null when the process did not exit normally (or never started). */
  readonly exitCode: number | null;
  /** The signal that ended the process, if one did. */
  readonly signal: NodeJS.Signals | null;
  /** The text of tavrin's final "Error: " line, without the prefix. */
  readonly errorText: string | undefined;
  /** The last error log lines tavrin wrote before it ended, oldest first. */
  readonly errorLogs: readonly LogEntry[];

  constructor(code: TavrinErrorCode, message: string, details: TavrinErrorDetails = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.code = code;
    this.binary = details.binary;
    this.exitCode = details.exitCode ?? null;
    this.signal = details.signal ?? null;
    this.errorText = details.errorText;
    this.errorLogs = details.errorLogs ?? [];
  }
}

/** "message (key: value, key: value)" */
export function describeLog(entry: LogEntry): string {
  const context = Object.entries(entry.context ?? {});
  if (context.length === 0) {
    return entry.message;
  }
  return `${entry.message} (${context.map(([key, value]) => `${key}: ${value}`).join(', ')})`;
}

/** The error for a spawn failure of `binary`. */
export function spawnFailure(binary: string, error: NodeJS.ErrnoException): TavrinError {
  if (error.code === 'ENOENT') {
    return new TavrinError('BINARY_NOT_FOUND', `tavrin binary not found: ${binary}`, { binary, cause: error });
  }
  if (error.code === 'EACCES') {
    return new TavrinError('BINARY_NOT_EXECUTABLE', `tavrin binary is not executable: ${binary}`, {
      binary,
      cause: error,
    });
  }
  return new TavrinError('SPAWN_FAILED', `could not start tavrin (${binary}): ${error.message}`, {
    binary,
    cause: error,
  });
}

/**
 * The error for a process that ended with `exitCode` or `signal`, naming the last error it logged
 * and its "Error: " line.
 */
export function exitFailure(
  binary: string,
  exitCode: number | null,
  signal: NodeJS.Signals | null,
  errorText: string | undefined,
  errorLogs: LogEntry[],
  what: string,
): TavrinError {
  const last = errorLogs.at(-1);
  const reason = last === undefined ? '' : `${describeLog(last)}; `;
  const details = { binary, exitCode, signal, errorText, errorLogs };
  if (signal !== null) {
    return new TavrinError('KILLED', `${reason}tavrin was ended by ${signal} ${what}`, details);
  }
  const line = errorText === undefined ? '' : ` (Error: ${errorText})`;
  if (exitCode === 0) {
    return new TavrinError('EXITED_EARLY', `${reason}tavrin exited with status 0 ${what}${line}`, details);
  }
  return new TavrinError('COMMAND_FAILED', `${reason}tavrin exited with status ${exitCode}${line}`, details);
}
