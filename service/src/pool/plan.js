'use strict';
// The plan of threads: how many wasm threads each comparison thread runs,
// and which idle one takes the next comparison. The backend fixes a
// thread's wasm threads when it loads its nets, so the plan is one of
// thread widths: with FACE_SERVICE_THREADS set, every thread has that
// many (as before); without it, one thread is wide, for a lone caller
// (every core up to WIDEST), and the others have one each, which compare
// most per core under load (see doc/service-figures.md). The wide one
// takes a comparison only while the idle cores hold its threads, counting
// those that other processes keep busy (others.js).

// Past 8 wasm threads a lone comparison gained nothing measurable
// (crop pair in one process: 4 threads 136 ms, 6 109, 8 105, 12 100, 15
// 105), and each one costs an isolate of its own.
const WIDEST = 8;

// The plan for CORES and the THREADS setting (undefined when not set):
// { wide, narrow, cores }: the first thread gets WIDE wasm threads, every
// other NARROW.
function plan_of(cores, threads) {
  if (threads !== undefined)
    return { wide: threads, narrow: threads, cores };
  return { wide: Math.max(1, Math.min(WIDEST, cores)), narrow: 1, cores };
}

// The wasm threads of the next thread to start, given WIDTHS, those of
// the threads serving or starting: wide while none is, else narrow.
function next_width(plan, widths) {
  return widths.includes(plan.wide) ? plan.narrow : plan.wide;
}

// Which of the idle threads, of widths IDLE (the last finished last),
// takes the next comparison while BUSY wasm threads run and other
// processes keep OTHERS cores busy: its index, or -1 for none yet. The
// widest that the idle cores hold, so that a lone caller gets the wide
// thread; when none fits, a narrow one: a wide thread among busy cores
// waits at every operation for its slowest thread (20 clients on 15
// cores: 25 comparisons a second against 32 with single threads alone; a
// lone 2.5 MP pair took 1 to 2 s on a machine others kept busy, 0.45 s on
// one thread; see doc/service-figures.md). When no narrow one is idle the
// comparison waits for one, unless none of the pool's runs: then the wide
// one rather than a wait. Among equals, the one that finished last: its
// caches are the warmest.
function pick(plan, idle, busy, others = 0) {
  const free = plan.cores - busy - others;
  let fits = -1;
  let narrow = -1;
  for (let i = idle.length - 1; i >= 0; i--) {
    if (idle[i] <= free && (fits < 0 || idle[i] > idle[fits]))
      fits = i;
    if (narrow < 0 && idle[i] === plan.narrow)
      narrow = i;
  }
  if (fits >= 0)
    return fits;
  if (narrow >= 0)
    return narrow;
  return busy === 0 ? idle.length - 1 : -1;
}

// Whether a thread of WIDTH, idle past the idle time, may end while
// OTHERS (the widths of the other threads serving) remain: not the last
// wide one, which a lone caller will want, while narrower ones could end
// in its place.
function may_retire(plan, width, others) {
  return width !== plan.wide || plan.wide === plan.narrow || others.includes(plan.wide);
}

module.exports = { plan_of, next_width, pick, may_retire, WIDEST };
