'use strict';
// The systemd unit: systemd-analyze verify finds nothing to say, and the
// service runs and compares with the unit's settings and as much of its
// confinement as can be had without systemd running it (a read-only file
// system, private /tmp, /dev and /proc, an unprivileged user of no name,
// no capabilities, no new privileges, credentials in a directory of their
// own, and its system-call filter where python3-seccomp can build it).
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const samples = require('../src/model/samples');
const { make_cert, request, token, match_body, MATCH, CLIENT_ID, CLIENT_SECRET } = require('./helpers');

// The template unit, as its first instance: face-service@1.
const UNIT = path.join(__dirname, '..', 'systemd', 'face-service@.service');
const INSTANCE = 'face-service@1.service';
const SERVICE = path.join(__dirname, '..');
const CREDENTIALS = `/run/credentials/${INSTANCE}`;

function found(command) {
  return spawnSync('sh', ['-c', `command -v ${command}`]).status === 0;
}

// The unit's [Service] settings as [key, value] pairs, in order.
function unit_settings(text) {
  const pairs = [];
  let section = '';
  for (const line of text.split('\n')) {
    if (/^\s*(#|;|$)/.test(line))
      continue;
    const header = /^\[(.+)\]$/.exec(line.trim());
    if (header) {
      section = header[1];
      continue;
    }
    const pair = /^([A-Za-z]+)=(.*)$/.exec(line);
    assert.ok(pair, `not a setting: ${line}`);
    if (section === 'Service')
      pairs.push([pair[1], pair[2]]);
  }
  return pairs;
}

const settings = unit_settings(fs.readFileSync(UNIT, 'utf8'));
const value = (key) => settings.filter(([k]) => k === key).map(([, v]) => v);

const NO_ANALYZE = !found('systemd-analyze') && 'systemd-analyze is not installed (Debian: systemd)';

// Runs systemd-analyze ARGS on a copy of the unit whose ExecStart names
// this machine's node (verify needs the program to exist), should it
// live elsewhere than /usr/bin/node.
function analyze(...args) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'face-service-unit-'));
  try {
    const copy = path.join(dir, INSTANCE);
    fs.writeFileSync(copy, fs.readFileSync(UNIT, 'utf8').replace(/^ExecStart=\S+/m, `ExecStart=${process.execPath}`));
    return spawnSync('systemd-analyze', [...args, copy], { encoding: 'utf8', cwd: dir });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('the unit passes systemd-analyze verify', { skip: NO_ANALYZE }, () => {
  const done = analyze('verify');
  // Unknown or malformed settings are only warnings: any word about
  // the unit is a failure.
  const said = (done.stdout + done.stderr).split('\n').filter((line) => line.includes('face-service'));
  assert.equal(done.status, 0, done.stdout + done.stderr);
  assert.deepEqual(said, []);
});

test('systemd-analyze security rates the unit\'s exposure 1.1 at most', { skip: NO_ANALYZE }, () => {
  const done = analyze('security', '--offline=yes');
  const level = /Overall exposure level for face-service@1\.service: (\d+\.\d+)/.exec(done.stdout + done.stderr);
  assert.ok(level, done.stdout + done.stderr);
  assert.ok(Number(level[1]) <= 1.1, `exposure ${level[1]}:\n${done.stdout}`);
});

test('the unit holds its memory limit and the hardening the service tolerates', () => {
  const expected = {
    DynamicUser: 'yes', NoNewPrivileges: 'yes', ProtectSystem: 'strict', ProtectHome: 'yes', PrivateTmp: 'yes',
    PrivateDevices: 'yes', CapabilityBoundingSet: '', RestrictNamespaces: 'yes', ProtectProc: 'invisible',
  };
  for (const [key, want] of Object.entries(expected))
    assert.deepEqual(value(key), [want], key);
  assert.match(value('MemoryMax')[0] || '', /^\d+[KMGT]?$/);
  // V8 compiles into memory it then makes executable: it aborts under
  // this. Without /proc/cpuinfo and /proc/stat the wasm backend fails.
  assert.deepEqual(value('MemoryDenyWriteExecute'), []);
  assert.deepEqual(value('ProcSubset'), []);
  // A bad setting ends it with status 2: restarting would fail again.
  assert.deepEqual(value('RestartPreventExitStatus'), ['2']);
  // Every secret is a credential, none in the environment.
  const credentials = value('LoadCredential').map((c) => c.split(':')[0]);
  assert.deepEqual(credentials.sort(), ['cert', 'client-secret', 'key', 'token-key']);
  assert.ok(!value('Environment').some((e) => /FACE_SERVICE_CLIENT_SECRET=/.test(e)));
  assert.match(value('ExecStart')[0], /^\/usr\/bin\/node \S+\/service\/bin\/face-service\.js$/);
  // Each instance its own file (its ports), and on loopback unless that
  // file says otherwise: EnvironmentFile= wins over Environment=.
  assert.deepEqual(value('EnvironmentFile'), ['/etc/face-service/instance-%i.env']);
  assert.equal(unit_environment().FACE_SERVICE_ADDRESS, '127.0.0.1');
  assert.ok(!value('Environment').some((e) => /FACE_SERVICE_(ADMIN_)?PORT=/.test(e)), 'ports belong to the instance');
});

// The unit's Environment= assignments, %d standing for CREDENTIALS.
function unit_environment() {
  const env = {};
  for (const line of value('Environment'))
    for (const assignment of line.split(/\s+/).filter(Boolean)) {
      const [key, ...rest] = assignment.split('=');
      env[key] = rest.join('=').replace(/%d/g, CREDENTIALS);
    }
  return env;
}

// The options of the unit's /proc: ProtectProc= and ProcSubset=.
function proc_options() {
  const options = [`hidepid=${value('ProtectProc')[0] || 'default'}`];
  if (value('ProcSubset')[0] === 'pid')
    options.push('subset=pid');
  return options.join(',');
}

// A shell script that, in fresh mount and PID namespaces, builds a root
// like the one the unit gives the service and runs node in it.
function confine_script(root, credentials, uid, env, filter) {
  const q = (s) => `'${String(s).replace(/'/g, `'\\''`)}'`;
  const assignments = Object.entries(env).map(([k, v]) => q(`${k}=${v}`)).join(' ');
  return `set -eu
mount --make-rprivate /
R=${q(root)}
# ProtectSystem=strict: everything read-only.
mount --bind / "$R"
mount -o remount,bind,ro "$R"
mount --bind /sys "$R/sys"
mount -o remount,bind,ro "$R/sys"
# ProtectProc= and ProcSubset= as the unit sets them.
mount -t proc -o ${proc_options()} proc "$R/proc"
# PrivateDevices: a /dev with only the harmless devices.
mount -t tmpfs -o mode=755 tmpfs "$R/dev"
for d in null zero full random urandom; do touch "$R/dev/$d"; mount --bind "/dev/$d" "$R/dev/$d"; done
mkdir "$R/dev/shm"
# PrivateTmp, ProtectHome.
for d in tmp var/tmp home root; do mount -t tmpfs -o mode=700,uid=${uid} tmpfs "$R/$d"; done
chmod 1777 "$R/tmp" "$R/var/tmp"
# The service's own files, should this checkout lie where the unit hides
# (under /tmp or a home directory): as read-only as the rest.
case ${q(SERVICE)} in /tmp/*|/var/tmp/*|/home/*|/root/*)
  mkdir -p "$R"${q(SERVICE)}
  mount --bind ${q(SERVICE)} "$R"${q(SERVICE)}
  mount -o remount,bind,ro "$R"${q(SERVICE)} ;;
esac
# LoadCredential: the files in a directory of the service's own.
mount -t tmpfs -o mode=755 tmpfs "$R/run"
mkdir -p "$R${CREDENTIALS}"
cp ${q(credentials)}/* "$R${CREDENTIALS}/"
chown -R ${uid}:${uid} "$R${CREDENTIALS}"
chmod 500 "$R${CREDENTIALS}"; chmod 400 "$R${CREDENTIALS}"/*
# DynamicUser, NoNewPrivileges, CapabilityBoundingSet= (empty), UMask;
# SystemCallFilter= and RestrictAddressFamilies= where they can be had.
umask 077
exec chroot "$R" setpriv --reuid=${uid} --regid=${uid} --clear-groups --no-new-privs \\
    --inh-caps=-all --bounding-set=-all ${filter.map(q).join(' ')} \\
    env -i ${assignments} ${q(process.execPath)} ${q(path.join(SERVICE, 'bin', 'face-service.js'))}
`;
}

// The unit's system-call filter and address families, applied through
// Debian's python3-seccomp: the command that goes before the service's.
function system_call_filter() {
  if (spawnSync('/usr/bin/python3', ['-c', 'import seccomp']).status !== 0)
    return null;
  return ['/usr/bin/python3', path.join(__dirname, 'seccomp-run.py'), value('SystemCallFilter').join('\n'),
    value('RestrictAddressFamilies').join(' '), value('SystemCallErrorNumber')[0]];
}

const can_confine = process.getuid && process.getuid() === 0 && ['unshare', 'setpriv', 'chroot'].every(found);

test('the service runs and compares with the unit\'s settings and confinement', {
  skip: !can_confine && 'needs root, unshare, setpriv and chroot to build the unit\'s confinement',
  timeout: 240e3,
}, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'face-service-confined-'));
  fs.chmodSync(dir, 0o755);
  const credentials = path.join(dir, 'credentials');
  const root = path.join(dir, 'root');
  fs.mkdirSync(credentials);
  fs.mkdirSync(root);
  const { cert, key } = make_cert();
  fs.writeFileSync(path.join(credentials, 'cert'), cert);
  fs.writeFileSync(path.join(credentials, 'key'), key);
  fs.writeFileSync(path.join(credentials, 'token-key'), crypto.randomBytes(32));
  // As the doc's install steps write it: one line.
  fs.writeFileSync(path.join(credentials, 'client-secret'), `${CLIENT_SECRET}\n`);
  // The unit's settings, but on free loopback ports and with a small
  // pool; EnvironmentFile's client id.
  const env = {
    ...unit_environment(), FACE_SERVICE_ADDRESS: '127.0.0.1', FACE_SERVICE_PORT: '0', FACE_SERVICE_ADMIN_PORT: '0',
    FACE_SERVICE_WORKERS: '1', FACE_SERVICE_THREADS: '2', FACE_SERVICE_CLIENT_ID: CLIENT_ID,
  };
  assert.equal(env.FACE_SERVICE_TOKEN_KEY_FILE, `${CREDENTIALS}/token-key`);
  assert.equal(env.FACE_SERVICE_CLIENT_SECRET_FILE, `${CREDENTIALS}/client-secret`);
  const uid = 61000 + crypto.randomInt(900);
  const filter = system_call_filter();
  if (!filter)
    t.diagnostic('the unit\'s system-call filter not applied: python3-seccomp is not installed');
  const script = confine_script(root, credentials, uid, env, filter || []);
  const child = spawn('unshare', ['--mount', '--pid', '--fork', 'sh', '-c', script],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.setEncoding('utf8');
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  try {
    const port = await new Promise((resolve, reject) => {
      child.stderr.on('data', (text) => {
        log += text;
        const m = /listening on https:\/\/127\.0\.0\.1:(\d+)/.exec(log);
        if (m)
          resolve(Number(m[1]));
      });
      ended.then(({ code, signal }) => reject(new Error(`it ended (${code ?? signal}) before it listened:\n${log}`)));
    });
    const service = { port, ca: cert };
    const access = await token(service);
    const [a, b] = samples.PAIRS.same;
    const reply = await request(service, 'POST', `${MATCH}?access_token=${access}`, match_body(samples.cut(a), samples.cut(b)));
    assert.equal(reply.body.error_msg, 'SUCCESS', reply.text);
    assert.ok(reply.body.result.score >= 90, reply.text);
    // The admin listener works under the unit's filter too.
    const admin = Number(/admin on http:\/\/127\.0\.0\.1:(\d+)/.exec(log)[1]);
    const ready = await new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port: admin, path: '/readyz' }, (res) => { res.resume(); resolve(res.statusCode); }).on('error', reject);
    });
    assert.equal(ready, 200, log);
  } finally {
    // The service is process 1 of its PID namespace, unshare's child.
    const children = `/proc/${child.pid}/task/${child.pid}/children`;
    const node = fs.existsSync(children) ? Number(fs.readFileSync(children, 'utf8').trim().split(/\s+/)[0]) : 0;
    if (node)
      process.kill(node, 'SIGTERM');
    const { code } = await ended;
    fs.rmSync(dir, { recursive: true, force: true });
    assert.equal(code, 0, log);
  }
});
