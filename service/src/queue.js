'use strict';
// Runs jobs one at a time, in arrival order: a comparison holds two decoded
// photos and the nets' working tensors, so running them side by side would
// multiply the memory they need. At most LIMIT jobs wait.
class Queue {
  constructor(limit) {
    this.limit = limit;
    this.waiting = 0;
    this.tail = Promise.resolve();
  }

  // JOB's result, or null at once when too many jobs wait already.
  run(job) {
    if (this.waiting >= this.limit)
      return null;
    this.waiting++;
    const result = this.tail.then(() => {
      this.waiting--;
      return job();
    });
    this.tail = result.catch(() => {});
    return result;
  }
}

module.exports = { Queue };
