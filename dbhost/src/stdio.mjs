// `dbhost --stdio`: one private in-memory engine for the parent process, spoken to in frames over
// stdin and stdout. The pipe is the parent's alone, so requests go to the engine as they are.
import { defineRootUser, openEngine, rootCredentials } from './engine.mjs';
import { FrameReader, frame } from './frames.mjs';
import { answerForFailure, parseRequest, resultAnswer } from './rpc.mjs';

export async function runStdio(env) {
  const credentials = rootCredentials(env);
  const engine = await openEngine('mem://');
  await defineRootUser(engine, credentials);

  // The parent is gone once either pipe closes; the data dies with it by design.
  const leave = (code) => process.exit(code);
  process.stdout.on('error', () => leave(0));
  process.stdin.on('end', () => leave(0));
  process.stdin.on('error', () => leave(0));

  const send = (answer) => process.stdout.write(frame(answer));
  const answer = async (bytes) => {
    let id;
    try {
      ({ id } = parseRequest(bytes));
      send(resultAnswer(id, await engine.execute(bytes)));
    } catch (failure) {
      send(answerForFailure(failure.id ?? id, failure));
    }
  };
  const reader = new FrameReader(answer);
  process.stdin.on('data', (chunk) => {
    try {
      reader.push(chunk);
    } catch (error) {
      // A broken length prefix leaves no way to find the next frame.
      process.stderr.write(`dbhost: ${error.message}\n`);
      leave(1);
    }
  });
}
