export { asarUnpackedPath, platformPackage, resolveBinary } from './binary.js';
export { Capture, type CaptureEvents, type Gap, capture } from './capture.js';
export {
  type AudioSource,
  checkScreenAccess,
  listMicrophones,
  listProcesses,
  type Microphone,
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
export { type AudioFormat, trackSamples } from './protocol.js';
export { WavWriter, wavHeader } from './wav.js';
