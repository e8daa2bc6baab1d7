// Where this module's compiled file is. A CommonJS module in both builds, so that neither needs
// import.meta; a bundle that has no __dirname (an ES module bundle) gets undefined.

/** The directory of this file once compiled, or undefined where it cannot be known. */
export function moduleDirectory(): string | undefined {
  return typeof __dirname === 'string' ? __dirname : undefined;
}
