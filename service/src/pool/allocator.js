'use strict';
// glibc's allocator serves buffers below its mmap threshold from its
// arenas, and that threshold rises (up to 32 MB) each time a larger mapped
// buffer is freed. Bodies, photos and pixels of a few MB each then land in
// the arenas of many threads, and what is freed there stays resident: after
// a storm of large uploads, 1.3 GB more than idle, for good. With the
// threshold fixed at 128 KiB they are mapped and given back when freed
// (0.3 GB more than idle after the same storm; see doc/service.md).
// glibc reads the setting only as a process starts, so the service
// starts itself once more with it, unless it is set already (as
// MALLOC_MMAP_THRESHOLD_ or in GLIBC_TUNABLES).
const { spawn } = require('node:child_process');

const SETTING = 'MALLOC_MMAP_THRESHOLD_';
const THRESHOLD = String(128 * 1024);

function settled(env = process.env) {
  return process.platform !== 'linux' || env[SETTING] !== undefined ||
    /\bglibc\.malloc\.mmap_threshold=/.test(env.GLIBC_TUNABLES || '');
}

// Runs SCRIPT again in a child process with the threshold set, when it is
// not: the child inherits the standard streams and gets the signals this
// process gets; this process ends as the child does. True when it did.
function relaunch(script) {
  if (settled())
    return false;
  // The channel only tells the child when this process is gone.
  const child = spawn(process.execPath, [...process.execArgv, script, ...process.argv.slice(2)], {
    stdio: ['inherit', 'inherit', 'inherit', 'ipc'], env: { ...process.env, [SETTING]: THRESHOLD },
  });
  child.channel.unref();
  const signals = ['SIGTERM', 'SIGINT', 'SIGHUP'];
  const forward = (signal) => child.kill(signal);
  for (const signal of signals)
    process.on(signal, forward);
  child.on('error', (error) => {
    console.error(`face-service: ${process.execPath}: ${error.message}`);
    process.exitCode = 1;
  });
  child.on('exit', (code, signal) => {
    for (const s of signals)
      process.off(s, forward);
    if (signal)
      process.kill(process.pid, signal);
    else
      process.exitCode = code;
  });
  return true;
}

// In the process relaunch started: when the one that started it is gone
// without a word (killed with SIGKILL, which it cannot pass on), this one
// goes too, at once, rather than serve on unseen by whoever ended it.
function follow_starter() {
  if (!process.channel)
    return;
  process.channel.unref();
  process.on('disconnect', () => process.kill(process.pid, 'SIGKILL'));
}

// The process the service was started as: this one's parent in the
// process relaunch started (the channel tells), else this one. Its tree
// holds all of the service's memory.
function starter_pid() {
  return process.channel ? process.ppid : process.pid;
}

module.exports = { relaunch, follow_starter, starter_pid, settled, SETTING };
