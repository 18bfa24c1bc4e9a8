// One engine per data directory: the file-backed engine takes no lock of its own, and two
// processes writing one directory would corrupt it. A lock file naming the holder's pid guards it;
// a lock left by a process that no longer runs is taken over.
import fs from 'node:fs';
import path from 'node:path';

const LOCK_NAME = 'dbhost.lock';

export function lockDataDir(directory) {
  fs.mkdirSync(directory, { recursive: true });
  const lockFile = path.join(directory, LOCK_NAME);
  for (let attempt = 0; ; attempt++) {
    try {
      fs.writeFileSync(lockFile, `${process.pid}\n`, { flag: 'wx' });
      break;
    } catch (error) {
      if (error.code !== 'EEXIST' || attempt > 0) throw error;
      const holder = Number.parseInt(fs.readFileSync(lockFile, 'utf8'), 10);
      if (isRunning(holder)) {
        throw new Error(`data directory ${directory} is in use by process ${holder} (lock file ${lockFile})`);
      }
      fs.rmSync(lockFile, { force: true });
    }
  }
  const release = () => {
    try {
      if (fs.readFileSync(lockFile, 'utf8').trim() === String(process.pid)) fs.rmSync(lockFile);
    } catch {
      // Already gone.
    }
  };
  process.once('exit', release);
  return release;
}

function isRunning(pid) {
  if (!Number.isInteger(pid) || pid <= 0) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}
