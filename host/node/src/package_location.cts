// Where this module's compiled file is, and where Node would find a package from here. A CommonJS
// module in both builds, so that neither needs import.meta; a bundle that has no __dirname or no
// require (an ES module bundle) gets undefined. A CommonJS bundle resolves from the bundle's own
// place, which is where an application's node_modules is.

/** The directory of this file once compiled, or undefined where it cannot be known. */
export function moduleDirectory(): string | undefined {
  return typeof __dirname === 'string' ? __dirname : undefined;
}

/**
 * The path of the package.json of the installed package `name`: undefined when there is none, null
 * where this code cannot look (no require: an ES module bundle; a bundler's own require).
 */
export function packageManifest(name: string): string | undefined | null {
  if (typeof require !== 'function' || typeof require.resolve !== 'function') {
    return null;
  }
  try {
    // A bundler that rewrote require.resolve may give a module number: no path to look at.
    const found: unknown = require.resolve(`${name}/package.json`);
    return typeof found === 'string' ? found : null;
  } catch {
    return undefined;
  }
}
