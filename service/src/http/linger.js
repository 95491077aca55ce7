'use strict';
// A reply sent before a request's body has been read is followed by
// reading and dropping the rest of the body before the connection closes.
// Closing at once while the client still sends resets the connection: the
// client's send fails (EPIPE) and it often never reads the reply, and a
// balancer in front counts the instance as failed. The connection closes
// after the reply once the body has ended, MAX_BYTES more have come, or
// MS have passed, whichever is first; or at once when the bytes dropped by
// all lingering connections together pass a budget a second (a Drain):
// reading and decrypting what is thrown away must not take the CPU of
// those being served. A client cut so is one of a flood.

// The counts, for the operator: replies sent before their body, and how
// their lingering ended.
const stats = { lingered: 0, read_to_end: 0, cut_at_limit: 0, cut_at_deadline: 0, cut_over_budget: 0 };

// Bytes a second that all lingering connections may have dropped, at most
// a second's worth at once.
class Drain {
  constructor(rate, now = Date.now) {
    this.rate = rate;
    this.now = now;
    this.level = rate;
    this.at = now();
  }

  // Whether BYTES more may be dropped now.
  take(bytes) {
    const now = this.now();
    this.level = Math.min(this.rate, this.level + ((now - this.at) / 1000) * this.rate);
    this.at = now;
    if (this.level < bytes)
      return false;
    this.level -= bytes;
    return true;
  }
}

// REQ, answered by RES (not yet sent), has a body not read to its end:
// RES closes the connection, once the body has been read and dropped.
// DRAIN: the Drain of all lingering connections (none: no budget).
function linger(req, res, max_bytes, ms, drain) {
  const socket = req.socket;
  if (req.complete || !socket || socket.destroyed)
    return;
  stats.lingered++;
  res.shouldKeepAlive = false;
  // The HTTP server closes a connection after its last reply by
  // destroySoon(): held until the body is done.
  const close_now = socket.destroySoon;
  let replied = false;
  let done = null;
  let read = 0;
  const finish = (how) => {
    if (done)
      return;
    done = how;
    stats[how]++;
    clearTimeout(timer);
    socket.off('data', counted);
    req.off('end', ended);
    if (replied)
      close_now.call(socket);
  };
  const counted = (chunk) => {
    read += chunk.length;
    if (read > max_bytes)
      finish('cut_at_limit');
    else if (drain && !drain.take(chunk.length))
      finish('cut_over_budget');
  };
  const ended = () => finish('read_to_end');
  socket.destroySoon = function destroy_soon() {
    replied = true;
    socket.destroySoon = close_now;
    if (done)
      close_now.call(socket);
  };
  const timer = setTimeout(() => finish('cut_at_deadline'), ms);
  timer.unref();
  socket.on('data', counted);
  req.on('end', ended);
  socket.once('close', () => clearTimeout(timer));
  req.resume();
}

module.exports = { linger, stats, Drain };
