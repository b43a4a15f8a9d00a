// `scripts/bench-smoke` runs every benchmark once to show that it still
// runs (TOVEL_BENCH_SMOKE=1): the benches then take small inputs, and their
// figures say nothing about speed.
export const SMOKE = process.env.TOVEL_BENCH_SMOKE === "1";

export const sized = <T>(full: T, smoke: T): T => (SMOKE ? smoke : full);
