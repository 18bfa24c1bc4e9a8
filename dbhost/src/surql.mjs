// Pieces of SurrealQL that cannot be bound as parameters: identifiers, quoted so that no name can
// end the quote or the statement.

export function quoteIdentifier(name) {
  if (typeof name !== 'string' || name.length === 0) throw new Error('an identifier must be a non-empty text');
  if (name.includes('\0')) throw new Error('an identifier cannot hold a NUL character');
  return '`' + name.replace(/\\/g, '\\\\').replace(/`/g, '\\`') + '`';
}

// The statement that selects a connection's namespace and database for one query; empty when the
// connection has selected neither.
export function useStatement({ namespace, database }) {
  const parts = [];
  if (namespace) parts.push(`NS ${quoteIdentifier(namespace)}`);
  if (database) parts.push(`DB ${quoteIdentifier(database)}`);
  return parts.length ? `USE ${parts.join(' ')};\n` : '';
}
