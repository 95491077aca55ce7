'use strict';
// The cores that other processes keep busy, of those this process may
// use: the plan of threads (plan.js) gives the wide thread a comparison
// only while cores are idle, and on a machine that runs other work the
// pool's own count of busy threads does not say so. Sampled each second
// from /proc/stat (the cores named in /proc/self/status' Cpus_allowed_list)
// less this process's own CPU time. Linux only; elsewhere, and until the
// first sample, 0.
const fs = require('node:fs');

const TICKS = 100; // USER_HZ: /proc/stat counts in hundredths of a second

// "0-4,7" as a set of cores; null when not readable.
function allowed(status) {
  const found = status.match(/^Cpus_allowed_list:\s*(\S+)/m);
  if (!found)
    return null;
  const cores = new Set();
  for (const part of found[1].split(',')) {
    const [a, b = a] = part.split('-').map(Number);
    for (let n = a; n <= b; n++)
      cores.add(n);
  }
  return cores;
}

// The busy seconds of CORES (a set; null: all) in the text of /proc/stat.
function busy_seconds(stat, cores) {
  let busy = 0;
  for (const line of stat.split('\n')) {
    const found = line.match(/^cpu(\d+)\s+(.*)$/);
    if (!found || (cores && !cores.has(Number(found[1]))))
      continue;
    // user nice system idle iowait irq softirq steal: all but the idle ones
    const [user, nice, system, , , irq = 0, softirq = 0, steal = 0] = found[2].split(/\s+/).map(Number);
    busy += user + nice + system + irq + softirq + steal;
  }
  return busy / TICKS;
}

// OPTIONS: { read (file -> text, for tests), own (this process's CPU
// seconds so far), interval_ms }. busy() is the cores others kept busy
// over the last interval.
class Others {
  constructor(options = {}) {
    this.read = options.read || ((file) => fs.readFileSync(file, 'utf8'));
    this.own = options.own || (() => { const u = process.cpuUsage(); return (u.user + u.system) / 1e6; });
    this.interval_ms = options.interval_ms || 1000;
    this.last = null;
    this.cores = 0;
    this.timer = null;
  }

  sample(now = Date.now()) {
    let cores;
    let busy;
    try {
      cores = allowed(this.read('/proc/self/status'));
      busy = busy_seconds(this.read('/proc/stat'), cores);
    } catch {
      return; // not Linux, or no /proc
    }
    const own = this.own();
    if (this.last && now > this.last.at)
      this.cores = Math.max(0, (busy - this.last.busy - (own - this.last.own)) / ((now - this.last.at) / 1000));
    this.last = { at: now, busy, own };
  }

  start() {
    if (this.timer)
      return;
    this.sample();
    this.timer = setInterval(() => this.sample(), this.interval_ms);
    this.timer.unref();
  }

  stop() {
    clearInterval(this.timer);
    this.timer = null;
  }

  busy() {
    return this.cores;
  }
}

module.exports = { Others, allowed, busy_seconds };
