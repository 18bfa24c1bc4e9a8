// How much a repeated step gets done a second: `run` resolves to [amount done, a value to keep]
// (kept so the work cannot be optimised away). Runs it for at least `ms` milliseconds.
export async function rate(run, ms) {
    let done = 0;
    let sink = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0;
    while (elapsed < ms) {
        const [amount, value] = await run();
        done += amount;
        sink += value;
        elapsed = Number(process.hrtime.bigint() - start) / 1e6;
    }
    return { per_second: (done * 1000) / elapsed, sink: sink !== 0 };
}
