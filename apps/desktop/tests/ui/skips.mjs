// A page suite that cannot run here (no browser, no driver, no X server)
// says so through this module. Under CI=true that is a failure. Elsewhere the
// test is skipped, and the suite's runner (run-suite.mjs, which names the
// file to write in $MURLO_SUITE_MISSING) reports the whole suite to ctest as
// skipped, never as passed.
import { appendFileSync } from 'node:fs';

export function noteMissing(reason) {
  if (process.env.CI === 'true') throw new Error(reason);
  const marker = process.env.MURLO_SUITE_MISSING;
  if (marker) appendFileSync(marker, `${reason}\n`);
}

// Skips test `t` for `reason` (or fails it under CI=true). Returns true, so
// that `if (missing && skipMissing(t, missing)) return;` reads naturally.
export function skipMissing(t, reason) {
  noteMissing(reason);
  t.skip(reason);
  return true;
}
