// The command line. Credentials never come from here: command lines are visible to every user.

export const USAGE = `usage: dbhost --stdio
       dbhost serve [--bind HOST:PORT] [--tls-cert FILE --tls-key FILE] --path DIR
`;

const DEFAULT_BIND = '127.0.0.1:8000';
const SERVE_OPTIONS = ['--bind', '--path', '--tls-cert', '--tls-key'];

export function parseArguments(args) {
  if (args.length === 1 && args[0] === '--stdio') return { mode: 'stdio' };
  if (args[0] !== 'serve') throw new Error(args.length ? `unknown command: ${args.join(' ')}` : 'no command given');
  const options = {};
  for (let i = 1; i < args.length; i += 2) {
    const [name, value] = [args[i], args[i + 1]];
    if (!SERVE_OPTIONS.includes(name)) throw new Error(`unknown option: ${name}`);
    if (value === undefined || value === '') throw new Error(`${name} needs a value`);
    if (name in options) throw new Error(`${name} given twice`);
    options[name] = value;
  }
  if (!options['--path']) throw new Error('serve needs --path DIR');
  if (('--tls-cert' in options) !== ('--tls-key' in options)) throw new Error('--tls-cert and --tls-key go together');
  const command = { mode: 'serve', ...parseBind(options['--bind'] ?? DEFAULT_BIND), dataDir: options['--path'] };
  if (options['--tls-cert']) command.tls = { certFile: options['--tls-cert'], keyFile: options['--tls-key'] };
  return command;
}

// HOST:PORT, with IPv6 hosts in brackets.
export function parseBind(text) {
  const match = /^(?:\[([0-9A-Fa-f:.]+)\]|([^:[\]]+)):(\d{1,5})$/.exec(text);
  const port = match ? Number(match[3]) : NaN;
  if (!match || port > 65535) throw new Error(`--bind must be HOST:PORT with a port from 0 to 65535, not "${text}"`);
  return { host: match[1] ?? match[2], port };
}
