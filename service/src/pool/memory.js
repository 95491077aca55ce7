'use strict';
// The memory this process may use: the host's, or less when its cgroup
// says so (a container, a systemd unit with MemoryMax). os.totalmem()
// sees only the host. Files are only read, never written.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function read(file) {
  try {
    return fs.readFileSync(file, 'utf8').trim();
  } catch {
    return null;
  }
}

// The places of this process in /proc/self/cgroup's TEXT: { v2, v1 }, the
// cgroup paths of the unified hierarchy and of v1's memory controller
// (either null).
function places(text) {
  const found = { v2: null, v1: null };
  for (const line of (text || '').split('\n')) {
    const match = line.match(/^(\d+):([^:]*):(.*)$/);
    if (!match)
      continue;
    const [, id, controllers, place] = match;
    if (id === '0' && controllers === '')
      found.v2 = place;
    else if (controllers.split(',').includes('memory'))
      found.v1 = place;
  }
  return found;
}

// The lowest limit in FILE of the cgroup at PLACE under MOUNT and of each
// of its ancestors (a parent's limit binds its children): { bytes, dir }
// (DIR: the cgroup that set it), or null. "max", a missing file and v1's
// "no limit" (a number near 2^63) are none.
function lowest(mount, place, file) {
  let limit = null;
  let at = path.posix.normalize(`/${place}`);
  for (;;) {
    const text = read(path.join(mount, at, file));
    if (text !== null && /^\d+$/.test(text)) {
      const bytes = Number(text);
      if (bytes < 2 ** 62 && (limit === null || bytes < limit.bytes))
        limit = { bytes, dir: path.join(mount, at) };
    }
    if (at === '/')
      return limit;
    at = path.posix.dirname(at);
  }
}

// The cgroup's memory limit: { bytes, file, in_use } or null when there is
// none; IN_USE is what the cgroup that sets it holds now (v2's
// memory.current, v1's memory.usage_in_bytes: its processes' memory, the
// files they cached, the kernel's for them), null when unreadable. ROOT
// stands for /sys/fs/cgroup and SELF for /proc/self/cgroup (tests give
// fixtures). cgroup v2 is mounted at ROOT itself or, on a hybrid system,
// at ROOT/unified; v1's memory controller at ROOT/memory. In a container
// the place named may not exist under the mount, which is then the
// container's own cgroup: its ancestors' walk ends there.
function cgroup_limit(root = '/sys/fs/cgroup', self = '/proc/self/cgroup') {
  const { v2, v1 } = places(read(self));
  const candidates = [];
  if (v2 !== null) {
    for (const mount of [root, path.join(root, 'unified')])
      if (read(path.join(mount, 'cgroup.controllers')) !== null)
        candidates.push([mount, v2, 'memory.max', 'memory.current']);
  }
  if (v1 !== null)
    candidates.push([path.join(root, 'memory'), v1, 'memory.limit_in_bytes', 'memory.usage_in_bytes']);
  let best = null;
  for (const [mount, place, file, usage] of candidates) {
    const found = lowest(mount, place, file);
    if (found !== null && (best === null || found.bytes < best.bytes)) {
      const text = read(path.join(found.dir, usage));
      best = { bytes: found.bytes, file: `${mount} ${place} ${file}`, in_use: text !== null && /^\d+$/.test(text) ? Number(text) : null };
    }
  }
  return best;
}

// This process's resident memory, from the VmRSS line of STATUS (a
// stand-in for /proc/self/status): bytes, or null.
function resident(status = '/proc/self/status') {
  const match = (read(status) || '').match(/^VmRSS:\s+(\d+) kB$/m);
  return match ? Number(match[1]) * 1024 : null;
}

// The memory found for this process: the smaller of the host's and its
// cgroup's limit, { bytes, from, limited, in_use, own } (FROM says which,
// for the log; LIMITED: the cgroup's; IN_USE: what that cgroup holds now,
// OWN: what this process does, null when unknown).
function memory_found(options = {}) {
  const host = options.host === undefined ? os.totalmem() : options.host;
  const limit = cgroup_limit(options.root, options.self);
  if (limit !== null && limit.bytes < host)
    return { bytes: limit.bytes, from: 'the cgroup\'s limit', limited: true, in_use: limit.in_use, own: resident(options.status) };
  return { bytes: host, from: 'the host', limited: false, in_use: null, own: null };
}

module.exports = { cgroup_limit, memory_found, places, resident };
