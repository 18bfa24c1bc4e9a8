// dbhost: the embedded SurrealDB engine behind the RPC protocol.
//   dbhost --stdio                                   private in-memory engine over stdin/stdout
//   dbhost serve [--bind HOST:PORT] --path DIR       persistent engine at ws://HOST:PORT/rpc
//     [--tls-cert FILE --tls-key FILE]               the same over TLS: wss:// and https://
// Root credentials come from SURREALDB_USERNAME and SURREALDB_PASSWORD.
import { parseArguments, USAGE } from './arguments.mjs';

let command;
try {
  command = parseArguments(process.argv.slice(2));
} catch (error) {
  process.stderr.write(`dbhost: ${error.message}\n${USAGE}`);
  process.exit(2);
}

try {
  if (command.mode === 'stdio') {
    const { runStdio } = await import('./stdio.mjs');
    await runStdio(process.env);
  } else {
    const { runServe } = await import('./serve.mjs');
    await runServe(command, process.env);
  }
} catch (error) {
  process.stderr.write(`dbhost: ${error.message}\n`);
  process.exit(1);
}
