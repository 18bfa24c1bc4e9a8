// CBOR at the byte level: find where items start and end, and write the few framing items the host
// needs itself. Answers are assembled from the engine's own bytes so that every SurrealDB tag and
// number width reaches the client exactly as the engine wrote it.

export class CborFormatError extends Error {}

// Reads the head of the item at `pos`: its major type, its argument (a length, a count, a tag number
// or a simple value; null for indefinite lengths) and where its content starts.
export function readHead(bytes, pos) {
  if (pos >= bytes.length) throw new CborFormatError('CBOR item cut short');
  const initial = bytes[pos];
  const major = initial >> 5;
  const info = initial & 0x1f;
  if (info < 24) return { major, info, argument: info, next: pos + 1 };
  if (info === 31) {
    if (major < 2 || major === 6) throw new CborFormatError('CBOR indefinite length on a fixed type');
    return { major, info, argument: null, next: pos + 1 };
  }
  if (info > 27) throw new CborFormatError('CBOR reserved additional information');
  const width = 1 << (info - 24);
  if (pos + 1 + width > bytes.length) throw new CborFormatError('CBOR item cut short');
  let argument = 0;
  for (let i = 0; i < width; i++) argument = argument * 256 + bytes[pos + 1 + i];
  return { major, info, argument, next: pos + 1 + width };
}

// The offset just past the item that starts at `pos`.
export function itemEnd(bytes, pos) {
  const head = readHead(bytes, pos);
  const { major, argument } = head;
  let cursor = head.next;
  switch (major) {
    case 0:
    case 1:
      return cursor;
    case 2:
    case 3:
      if (argument === null) return skipUntilBreak(bytes, cursor);
      return checkedEnd(bytes, cursor + argument);
    case 4:
    case 5: {
      if (argument === null) return skipUntilBreak(bytes, cursor);
      const items = major === 5 ? argument * 2 : argument;
      for (let i = 0; i < items; i++) cursor = itemEnd(bytes, cursor);
      return cursor;
    }
    case 6:
      return itemEnd(bytes, cursor);
    default:
      if (head.info === 31) throw new CborFormatError('CBOR break outside an indefinite item');
      return cursor;
  }
}

function skipUntilBreak(bytes, pos) {
  let cursor = pos;
  while (true) {
    if (cursor >= bytes.length) throw new CborFormatError('CBOR item cut short');
    if (bytes[cursor] === 0xff) return cursor + 1;
    cursor = itemEnd(bytes, cursor);
  }
}

function checkedEnd(bytes, end) {
  if (end > bytes.length) throw new CborFormatError('CBOR item cut short');
  return end;
}

// A definite text item's content, or undefined when the item is anything else.
export function textAt(bytes, pos) {
  const head = readHead(bytes, pos);
  if (head.major !== 3 || head.argument === null) return undefined;
  return Buffer.from(bytes.buffer, bytes.byteOffset + head.next, head.argument).toString('utf8');
}

// The entries of the map that fills `bytes` whole: text key -> raw value bytes.
// Anything but one complete map throws.
export function mapEntries(bytes) {
  const head = readHead(bytes, 0);
  if (head.major !== 5) throw new CborFormatError('expected a CBOR map');
  const entries = new Map();
  let cursor = head.next;
  for (let i = 0; head.argument === null || i < head.argument; i++) {
    if (head.argument === null && bytes[cursor] === 0xff) {
      cursor += 1;
      break;
    }
    const keyEnd = itemEnd(bytes, cursor);
    const key = textAt(bytes, cursor);
    const valueEnd = itemEnd(bytes, keyEnd);
    if (key !== undefined) entries.set(key, bytes.subarray(keyEnd, valueEnd));
    cursor = valueEnd;
  }
  if (cursor !== bytes.length) throw new CborFormatError('trailing bytes after the CBOR map');
  return entries;
}

// The raw items of the array that fills `bytes` whole.
export function arrayItems(bytes) {
  const head = readHead(bytes, 0);
  if (head.major !== 4) throw new CborFormatError('expected a CBOR array');
  const items = [];
  let cursor = head.next;
  for (let i = 0; head.argument === null || i < head.argument; i++) {
    if (head.argument === null && bytes[cursor] === 0xff) {
      cursor += 1;
      break;
    }
    const end = itemEnd(bytes, cursor);
    items.push(bytes.subarray(cursor, end));
    cursor = end;
  }
  if (cursor !== bytes.length) throw new CborFormatError('trailing bytes after the CBOR array');
  return items;
}

export function writeHead(major, argument) {
  if (argument < 24) return Buffer.from([(major << 5) | argument]);
  if (argument < 0x100) return Buffer.from([(major << 5) | 24, argument]);
  if (argument < 0x10000) {
    const head = Buffer.alloc(3);
    head[0] = (major << 5) | 25;
    head.writeUInt16BE(argument, 1);
    return head;
  }
  if (argument < 0x100000000) {
    const head = Buffer.alloc(5);
    head[0] = (major << 5) | 26;
    head.writeUInt32BE(argument, 1);
    return head;
  }
  const head = Buffer.alloc(9);
  head[0] = (major << 5) | 27;
  head.writeBigUInt64BE(BigInt(argument), 1);
  return head;
}

export function writeText(text) {
  const content = Buffer.from(text, 'utf8');
  return Buffer.concat([writeHead(3, content.length), content]);
}

// A map written from raw values: [[key, rawValue], ...].
export function writeMap(entries) {
  const parts = [writeHead(5, entries.length)];
  for (const [key, value] of entries) parts.push(writeText(key), value);
  return Buffer.concat(parts);
}

export function writeArray(items) {
  return Buffer.concat([writeHead(4, items.length), ...items]);
}

export function writeInteger(value) {
  return value < 0 ? writeHead(1, -1 - value) : writeHead(0, value);
}

export const CBOR_NULL = Buffer.from([0xf6]);
// NONE: tag 6 around null.
export const CBOR_NONE = Buffer.from([0xc6, 0xf6]);
