'use strict';
// The key a client address is counted under by every per-address limit:
// an IPv4 address itself, an IPv6 one by its /64, the block a single
// machine or home is given (one caller may use every address of it).

// The eight groups of the IPv6 ADDRESS (lower case, without leading
// zeros), its zone left out.
function groups_of(address) {
  let text = address.toLowerCase();
  const zone = text.indexOf('%');
  if (zone >= 0)
    text = text.slice(0, zone);
  const [head, tail] = text.includes('::') ? text.split('::') : [text, null];
  const groups = (part) => (part ? part.split(':') : []);
  const front = groups(head);
  // An IPv4 address at the end stands for two groups.
  const back = groups(tail === null ? '' : tail);
  const all = tail === null ? front : [...front, ...Array(Math.max(0, 8 - front.length - back.length -
    (back.length && back[back.length - 1].includes('.') ? 1 : 0))).fill('0'), ...back];
  const prefix = all.slice(0, 4).map((g) => (g.includes('.') ? g : (g.replace(/^0+(?=.)/, '') || '0')));
  while (prefix.length < 4)
    prefix.push('0');
  return prefix;
}

// The keys ADDRESS is counted under, the narrowest first: an IPv4 address
// alone; an IPv6 one by its /64 (the key of address_key), its /56 and its
// /48 (the block a site is given), each with larger allowances.
function prefix_keys(address) {
  if (!address.includes(':'))
    return [address];
  const [a, b, c, d] = groups_of(address);
  const d56 = Number.isNaN(parseInt(d, 16)) ? '0' : (parseInt(d, 16) & 0xff00).toString(16);
  return [`${a}:${b}:${c}:${d}::/64`, `${a}:${b}:${c}:${d56}::/56`, `${a}:${b}:${c}::/48`];
}

// ADDRESS as its first four groups of IPv6, "a:b:c:d::/64" (each group in
// lower case, without leading zeros), or ADDRESS itself when it has no ":"
// (IPv4, or nothing).
function address_key(address) {
  if (!address.includes(':'))
    return address;
  return `${groups_of(address).join(':')}::/64`;
}

// The share of MAX (connections, wrong secrets) kept for newcomers:
// addresses whose widest prefix has none counted yet.
function reserve_of(max) {
  return Math.floor(max / 4);
}

module.exports = { address_key, prefix_keys, reserve_of };
