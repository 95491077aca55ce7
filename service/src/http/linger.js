'use strict';
// A reply sent before a request's body has been read is followed by
// reading and dropping the rest of the body before the connection closes.
// Closing at once while the client still sends resets the connection: the
// client's send fails (EPIPE) and it often never reads the reply, and a
// balancer in front counts the instance as failed. The connection closes
// after the reply once the body has ended, MAX_BYTES more have come, or
// MS have passed, whichever is first.

// The counts, for the operator: replies sent before their body, and how
// their lingering ended.
const stats = { lingered: 0, read_to_end: 0, cut_at_limit: 0, cut_at_deadline: 0 };

// REQ, answered by RES (not yet sent), has a body not read to its end:
// RES closes the connection, once the body has been read and dropped.
function linger(req, res, max_bytes, ms) {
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

module.exports = { linger, stats };
