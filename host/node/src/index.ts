export { Capture, capture } from './capture.js';
export {
  type AudioSource,
  checkScreenAccess,
  listProcesses,
  requestScreenAccess,
  watchProcesses,
  windowOwner,
} from './commands.js';
export { type LogEntry, type LogLevel, TavrinError, type TavrinErrorCode } from './errors.js';
export {
  type CaptureOptions,
  type CommandOptions,
  type SampleRate,
  type WatchOptions,
  sampleRates,
} from './options.js';
export type { AudioFormat } from './protocol.js';
export { wavHeader } from './wav.js';
