'use strict';
// A process and every process it started, and theirs, as /proc shows
// them: the service starts itself once more to set the allocator (see
// allocator.js), so its memory is that of the tree, never of one process.
// Linux only; elsewhere the tree is the process alone and figures are 0.
const fs = require('node:fs');

// PID and its descendants, PID first.
function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) {
    try {
      for (const task of fs.readdirSync(`/proc/${all[i]}/task`))
        for (const child of fs.readFileSync(`/proc/${all[i]}/task/${task}/children`, 'utf8').trim().split(/\s+/))
          if (child)
            all.push(Number(child));
    } catch { /* ended meanwhile, or no /proc */ }
  }
  return all;
}

// Figures of the tree of PID, summed: resident bytes now (VmRSS) and at
// the peak (VmHWM), and CPU seconds used.
function tree_figures(pid) {
  const sum = { rss: 0, peak: 0, cpu: 0 };
  for (const p of tree(pid)) {
    try {
      const status = fs.readFileSync(`/proc/${p}/status`, 'utf8');
      const kb = (field) => Number((status.match(new RegExp(`^${field}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ');
      const ticks = 100;
      sum.rss += kb('VmRSS') * 1024;
      sum.peak += kb('VmHWM') * 1024;
      sum.cpu += (Number(stat[11]) + Number(stat[12])) / ticks;
    } catch { /* ended meanwhile */ }
  }
  return sum;
}

module.exports = { tree, tree_figures };
