'use strict';
// The service's memory and CPU time as the benchmarks read them: summed
// over its process tree, since the service starts itself once more (see
// src/allocator.js) and the first process holds only a little of it.
const fs = require('node:fs');

// PID and the processes it started, and theirs (the service may start
// itself once more: see src/allocator.js).
function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) {
    try {
      for (const task of fs.readdirSync(`/proc/${all[i]}/task`))
        for (const child of fs.readFileSync(`/proc/${all[i]}/task/${task}/children`, 'utf8').trim().split(/\s+/))
          if (child)
            all.push(Number(child));
    } catch { /* ended meanwhile */ }
  }
  return all;
}

// /proc figures of process PID and its children, summed: resident now and
// at its peak (MB), and CPU seconds used.
function proc(pid) {
  const sum = { rss: 0, peak: 0, cpu: 0 };
  for (const p of tree(pid)) {
    try {
      const status = fs.readFileSync(`/proc/${p}/status`, 'utf8');
      const kb = (field) => Number(status.match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))[1]);
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ');
      const ticks = 100;
      sum.rss += kb('VmRSS') / 1024;
      sum.peak += kb('VmHWM') / 1024;
      sum.cpu += (Number(stat[11]) + Number(stat[12])) / ticks;
    } catch { /* ended meanwhile */ }
  }
  return sum;
}

// Resets the peak resident figure of PID and its children (VmHWM), so
// that a phase's own peak can be read.
function reset_peak(pid) {
  for (const p of tree(pid)) {
    try {
      fs.writeFileSync(`/proc/${p}/clear_refs`, '5');
    } catch { /* an older kernel: the peak is since the start */ }
  }
}

module.exports = { tree, proc, reset_peak };
