// The byte pattern the fake binary writes: a count modulo a prime, so that a lost, doubled or
// reordered byte shows anywhere in the stream.
export function patternByte(index) {
  return index % 251;
}

export function pattern(count) {
  const bytes = Buffer.alloc(count);
  for (let i = 0; i < count; ++i) bytes[i] = patternByte(i);
  return bytes;
}
