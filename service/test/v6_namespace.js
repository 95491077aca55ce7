'use strict';
// A private network namespace where the documentation prefix 2001:db8::/32
// is local on lo, so that one process can bind any address of it and
// stand for many machines, of one site or of many; nothing leaves the
// namespace. Used by the tests and by bench/hostile.js.
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');

const PREFIX = '2001:db8::/32';

// The command that runs another in a network namespace of its own (as
// root, or as a user mapped to root in a user namespace of its own):
// { command } when it can be made here, else { why }.
function namespace_command() {
  const command = ['unshare', ...(process.getuid() === 0 ? [] : ['--map-root-user']), '--net'];
  const probe = spawnSync(command[0], [...command.slice(1), 'ip', '-o', 'link', 'show'], { encoding: 'utf8' });
  if (probe.error || probe.status !== 0)
    return { why: `cannot make a network namespace here (${command.join(' ')} ip: ` +
      `${probe.error ? probe.error.message : probe.stderr.trim()})` };
  return { command };
}

// Run inside such a namespace: lo up and PREFIX local on it. The route
// delivers every address of the prefix here, but the kernel lets a socket
// bind one only if it is on an interface or non-local binding is on (the
// namespace's own setting); where that cannot be set, each of ADDRESSES is
// added to lo. Refuses to touch a namespace that has more than lo (the
// host's, say). Says how it was done.
function set_up(addresses) {
  const ip = (...args) => execFileSync('ip', args, { encoding: 'utf8' });
  const links = ip('-o', 'link', 'show').trim().split('\n');
  if (links.length !== 1 || !/^\d+: lo:/.test(links[0]))
    throw new Error(`not a network namespace of its own: ${links.length} links`);
  ip('link', 'set', 'lo', 'up');
  ip('-6', 'route', 'add', 'local', PREFIX, 'dev', 'lo');
  try {
    fs.writeFileSync('/proc/sys/net/ipv6/ip_nonlocal_bind', '1');
    return `a local route for ${PREFIX} on lo, net.ipv6.ip_nonlocal_bind=1`;
  } catch {
    execFileSync('ip', ['-6', '-batch', '-'], { input: addresses.map((a) => `addr add ${a}/128 dev lo nodad\n`).join('') });
    return `a local route for ${PREFIX} on lo, ${addresses.length} addresses added to it`;
  }
}

module.exports = { namespace_command, set_up, PREFIX };
