// The embedded engine does not isolate requests that run at the same time: two CREATEs of one
// record id can both succeed, concurrent updates of one record lose writes, and two conditional
// claims of one task can both win. So a request that may write runs alone, while requests that
// only read run side by side; requests start in arrival order, answers go back as each finishes.
import { arrayItems, mapEntries, textAt } from './cbor_raw.mjs';

// Any of these words anywhere in the text makes a query count as writing. Values are bound, never
// in the text, so a false alarm only costs concurrency.
const WRITING = /\b(create|update|upsert|delete|relate|insert|define|remove|rebuild|alter|begin|commit|cancel|kill|live|fn)\b/i;
const READING_METHODS = new Set(['ping', 'version']);

export function onlyReads(bytes) {
  try {
    const entries = mapEntries(bytes);
    const method = textAt(entries.get('method'), 0);
    if (READING_METHODS.has(method)) return true;
    if (method !== 'query') return false;
    const text = textAt(arrayItems(entries.get('params'))[0], 0);
    return typeof text === 'string' && !WRITING.test(text);
  } catch {
    return false;
  }
}

// Runs `execute(bytes)` under a first-come, first-served readers-writer lock.
export function isolated(engine) {
  const waiting = [];
  let readers = 0;
  let writing = false;

  const pump = () => {
    while (waiting.length) {
      const next = waiting[0];
      if (writing || (!next.read && readers > 0)) return;
      waiting.shift();
      if (next.read) readers += 1;
      else writing = true;
      next.start();
    }
  };

  return {
    execute(bytes) {
      const read = onlyReads(bytes);
      return new Promise((resolve, reject) => {
        waiting.push({
          read,
          start: () => {
            engine.execute(bytes).then(resolve, reject).finally(() => {
              if (read) readers -= 1;
              else writing = false;
              pump();
            });
          },
        });
        pump();
      });
    },
    free() {
      engine.free();
    },
  };
}
