'use strict';
// The token endpoint, and every refusal of the match endpoint that comes
// before any face is looked for.
const assert = require('node:assert/strict');
const { test, before, after } = require('node:test');
const jpeg = require('jpeg-js');
const { PNG } = require('pngjs');

const { start, request, token, token_target, match_body, MATCH, CLIENT_SECRET } = require('./helpers');
const { png_declaring, gif_declaring } = require('./bombs');

let service;
before(async () => { service = await start({ max_body: 64 << 10 }); });
after(() => service.close());

test('a right pair gets a fresh random token', async () => {
  const first = await request(service, 'GET', token_target());
  const second = await request(service, 'GET', token_target());
  assert.equal(first.status, 200);
  assert.match(first.body.access_token, /^[A-Za-z0-9._-]{32,}$/);
  assert.equal(first.body.expires_in, 3600);
  assert.notEqual(first.body.access_token, second.body.access_token);
});

test('token refusals carry no token', async () => {
  const rows = [
    ['wrong secret', token_target(undefined, 'not-the-secret'), 401, 'invalid_client'],
    ['wrong client id', token_target('someone-else'), 401, 'invalid_client'],
    ['secret of another length', token_target(undefined, CLIENT_SECRET + 'x'), 401, 'invalid_client'],
    ['wrong grant type', token_target(undefined, undefined, 'password'), 400, 'unsupported_grant_type'],
    ['no grant type', token_target(undefined, undefined, null), 400, 'invalid_request'],
    ['no client id', token_target(null), 400, 'invalid_request'],
    ['no secret', token_target(undefined, null), 400, 'invalid_request'],
    ['empty secret', token_target(undefined, ''), 400, 'invalid_request'],
  ];
  for (const [name, target, status, error] of rows) {
    const reply = await request(service, 'GET', target);
    assert.equal(reply.status, status, name);
    assert.equal(reply.body.error, error, name);
    assert.equal(reply.body.access_token, undefined, name);
    assert.ok(!reply.text.includes('access_token'), name);
  }
});

test('a token request by the letter only: each parameter once, grant_type given, the exact path', async () => {
  const right = token_target();
  const query = right.slice(right.indexOf('?'));
  const twice = (name, value) => `${right}&${name}=${encodeURIComponent(value)}`;
  const rows = [
    // name, target, status, error
    ['secret twice, the right one last', `${token_target(undefined, 'bad-secret-0123456789')}&client_secret=${CLIENT_SECRET}`, 400, 'invalid_request'],
    ['secret twice, the right one first', twice('client_secret', 'bad'), 400, 'invalid_request'],
    ['grant type twice', twice('grant_type', 'client_credentials'), 400, 'invalid_request'],
    ['client id twice', twice('client_id', 'someone'), 400, 'invalid_request'],
    ['another parameter twice', `${right}&scope=a&scope=b`, 400, 'invalid_request'],
    ['no grant type', token_target(undefined, undefined, null), 400, 'invalid_request'],
    ['an empty grant type', token_target(undefined, undefined, ''), 400, 'invalid_request'],
    ['a path after a double slash', `//x/oauth/2.0/token${query}`, 404, undefined],
    ['a double slash before the path', `/${right}`, 404, undefined],
    ['a double slash inside', `/oauth//2.0/token${query}`, 404, undefined],
    ['an absolute URL', `https://localhost/oauth/2.0/token${query}`, 404, undefined],
    ['an absolute URL of another host', `https://elsewhere.invalid/oauth/2.0/token${query}`, 404, undefined],
    ['a slash at the end', `/oauth/2.0/token/${query}`, 404, undefined],
    ['an escaped letter', `/oauth/2.0/%74oken${query}`, 404, undefined],
    ['a dot segment', `/oauth/2.0/./token${query}`, 404, undefined],
    ['a fragment', `/oauth/2.0/token#x${query}`, 404, undefined],
  ];
  for (const [name, target, status, error] of rows) {
    const reply = await request(service, 'GET', target);
    assert.equal(reply.status, status, name);
    if (error)
      assert.equal(reply.body.error, error, name);
    else
      assert.deepEqual(reply.body, { error_code: 60, error_msg: 'no such endpoint' }, name);
    assert.ok(!reply.text.includes('access_token'), name);
  }
  // The same checks on the match endpoint.
  const good = await token(service);
  const body = match_body('', '');
  for (const [name, target, status, code] of [
    ['token twice', `${MATCH}?access_token=${good}&access_token=${good}`, 400, 5],
    ['another parameter twice', `${MATCH}?access_token=${good}&x=1&x=1`, 400, 5],
    ['an absolute URL', `https://localhost${MATCH}?access_token=${good}`, 404, 60],
    ['a double slash', `/${MATCH}?access_token=${good}`, 404, 60],
  ]) {
    const reply = await request(service, 'POST', target, body);
    assert.deepEqual([reply.status, reply.body.error_code], [status, code], name);
  }
  assert.equal((await request(service, 'POST', `${MATCH}?access_token=${good}`, body)).body.error_code, 14);
});

test('the log never shows the query, which holds the secret and tokens', async () => {
  const issued = await token(service);
  await request(service, 'POST', `${MATCH}?access_token=${issued}`, 'not json');
  const log = service.logged.join('\n');
  assert.match(log, /GET \/oauth\/2\.0\/token 200/);
  assert.match(log, /POST \/rest\/2\.0\/face\/v3\/match 400/);
  assert.ok(!log.includes(CLIENT_SECRET));
  assert.ok(!log.includes(issued));
});


test('every refused comparison names its fault, with its own code, and never says SUCCESS', async () => {
  const good = await token(service);
  const png_signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const jpeg_start = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10]);
  // Small files that declare 5000 × 4000 pixels: refused before decoding.
  const huge_jpeg = Buffer.from(jpeg.encode({ data: Buffer.alloc(16 * 16 * 4, 100), width: 16, height: 16 }, 90).data);
  const sof = huge_jpeg.indexOf(Buffer.from([0xff, 0xc0]), 2);
  huge_jpeg.writeUInt16BE(4000, sof + 5);
  huge_jpeg.writeUInt16BE(5000, sof + 7);
  const rows = [
    // name, token, body, status, code, message
    ['no token', '', match_body('', ''), 401, 1, /no access_token/],
    ['unknown token', 'made-up-token', match_body('', ''), 401, 2, /unknown or has expired/],
    ['body too large', good, 'x'.repeat(65 << 10), 413, 3, /larger than 65536 bytes/],
    ['not JSON', good, '{"error_msg": "SUCCESS"', 400, 10, /^the body is not JSON$/],
    ['an object, not an array', good, '{"image": "", "image_type": "BASE64"}', 400, 11, /array of two objects/],
    ['one image', good, JSON.stringify([{ image: 'AAAA', image_type: 'BASE64' }]), 400, 11, /array of two/],
    ['three images', good, JSON.stringify(Array(3).fill({ image: 'AAAA', image_type: 'BASE64' })), 400, 11, /array of two/],
    ['an array item that is not an object', good, '[{"image": "AAAA", "image_type": "BASE64"}, "SUCCESS"]', 400, 11, /array of two/],
    ['image missing', good, JSON.stringify([{ image: 'AAAA', image_type: 'BASE64' }, { image_type: 'BASE64' }]), 400, 12, /^image 2: "image" is missing/],
    ['image type missing', good, JSON.stringify([{ image: 'AAAA' }, { image: 'AAAA', image_type: 'BASE64' }]), 400, 13, /^image 1: "image_type" must be "BASE64"/],
    ['image type of another kind', good, JSON.stringify([{ image: 'AAAA', image_type: 'URL' }, { image: 'AAAA', image_type: 'BASE64' }]), 400, 13, /^image 1:/],
    ['empty text', good, match_body('', Buffer.from('x')), 400, 14, /^image 1: the image text is empty$/],
    ['text of line breaks only', good, match_body('\n\n', Buffer.from('x')), 400, 14, /^image 1:/],
    ['not Base64', good, match_body(Buffer.from('x'), 'SUCCESS!'), 400, 15, /^image 2: the image text is not valid Base64$/],
    ['Base64 cut short', good, match_body(Buffer.from('x'), 'QUJD\nRA'), 400, 15, /^image 2:/],
    ['not an image', good, match_body(Buffer.from('just some text'), Buffer.from('x')), 400, 20, /^image 1: is not a JPEG, PNG, WebP, GIF or AVIF image$/],
    ['the second not an image', good, match_body(png_declaring(4, 4), Buffer.from('<svg/>')), 400, 20, /^image 2: is not a JPEG/],
    ['broken PNG', good, match_body(Buffer.concat([png_signature, Buffer.from('garbage')]), Buffer.from('x')), 400, 21, /^image 1: is a broken PNG image$/],
    ['broken JPEG', good, match_body(Buffer.concat([jpeg_start, Buffer.alloc(40)]), Buffer.from('x')), 400, 21, /^image 1: is a broken JPEG image$/],
    ['JPEG of too many pixels', good, match_body(huge_jpeg, Buffer.from('x')), 413, 22, /^image 1: is too large: more than 16 million pixels, a side over 16384, or longer than 20 times its width$/],
    ['PNG of too many pixels', good, match_body(png_declaring(5000, 4000), Buffer.from('x')), 413, 22, /^image 1: is too large/],
    ['PNG of 1 × 16 million', good, match_body(png_declaring(1, 16e6), Buffer.from('x')), 413, 22, /^image 1: is too large/],
    ['GIF too wide, second', good, match_body(png_declaring(4, 4), gif_declaring(20000, 1)), 413, 22, /^image 2: is too large/],
  ];
  for (const [name, access_token, body, status, code, message] of rows) {
    const target = access_token ? `${MATCH}?access_token=${encodeURIComponent(access_token)}` : MATCH;
    const reply = await request(service, 'POST', target, body);
    assert.equal(reply.status, status, name);
    assert.equal(reply.body.error_code, code, name);
    assert.match(reply.body.error_msg, message, name);
    assert.ok(!reply.text.includes('SUCCESS'), `${name}: ${reply.text}`);
  }
});

test('a token from another run of the service is refused', async () => {
  const other = await start();
  try {
    const foreign = await token(other);
    const reply = await request(service, 'POST', `${MATCH}?access_token=${foreign}`, match_body('', ''));
    assert.equal(reply.body.error_code, 2);
  } finally {
    await other.close();
  }
});

test('an expired token is refused', async () => {
  const short = await start({ token_lifetime: 1 });
  try {
    const issued = await token(short);
    await new Promise((resolve) => setTimeout(resolve, 1100));
    const reply = await request(short, 'POST', `${MATCH}?access_token=${issued}`, match_body('', ''));
    assert.equal(reply.status, 401);
    assert.equal(reply.body.error_code, 2);
  } finally {
    await short.close();
  }
});

// Other methods on the two paths: oauth.test.js (405 with Allow).
test('other paths are refused as JSON, in words of its own', async () => {
  for (const [method, target] of [['GET', '/'], ['POST', '/oauth/2.0/token/'], ['GET', `${MATCH}/x`], ['PUT', '/elsewhere?x=1']]) {
    const reply = await request(service, method, target);
    assert.equal(reply.status, 404, `${method} ${target}`);
    assert.deepEqual(reply.body, { error_code: 60, error_msg: 'no such endpoint' });
  }
});

test('no error reply echoes what was sent; the log says what was asked', async () => {
  const good = await token(service);
  const marked = (text) => Buffer.from(`${text} SUCCESS ${text}`);
  // A PNG whose text chunk says SUCCESS and whose pixels are missing; a
  // JPEG with SUCCESS in its comment and nothing after; SUCCESS in the
  // bytes where an image should be.
  const png = Buffer.concat([png_declaring(8, 8).subarray(0, 33),
    Buffer.from([0, 0, 0, 15]), Buffer.from('tEXtComment\0SUCCESS', 'latin1'), Buffer.alloc(4)]);
  const comment = Buffer.from('SUCCESS SUCCESS', 'latin1');
  const jpeg_commented = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xfe, 0, comment.length + 2]), comment, Buffer.from([0xff, 0xd9])]);
  const match_at = (access_token) => `${MATCH}?access_token=${encodeURIComponent(access_token)}`;
  const asked = [
    ['GET', '/SUCCESS'],
    ['POST', `${MATCH}/SUCCESS?access_token=${good}`, match_body(png, png)],
    ['GET', '/oauth/2.0/token/SUCCESS'],
    ['GET', token_target('SUCCESS', 'SUCCESS')],
    ['GET', token_target(undefined, undefined, 'SUCCESS')],
    ['POST', match_at('SUCCESS'), match_body(png, png)],
    ['POST', match_at(good), match_body(png, Buffer.from('x'))],
    ['POST', match_at(good), match_body(jpeg_commented, Buffer.from('x'))],
    ['POST', match_at(good), match_body(marked('GIF89a'), Buffer.from('x'))],
    ['POST', match_at(good), match_body(marked('not an image'), Buffer.from('x'))],
    ['POST', match_at(good), match_body(png_declaring(4, 4), 'SUCCESS')],
    ['POST', match_at(good), JSON.stringify([{ image: 'SUCCESS', image_type: 'SUCCESS' }, { image: 'AAAA', image_type: 'BASE64' }])],
    ['POST', match_at(good), JSON.stringify({ SUCCESS: 'SUCCESS' })],
    ['POST', match_at(good), '["SUCCESS", SUCCESS]'],
  ];
  for (const [method, target, body] of asked) {
    const reply = await request(service, method, target, body);
    assert.ok(reply.status >= 400, `${method} ${target}: ${reply.status}`);
    assert.ok(!reply.text.includes('SUCCESS'), `${method} ${target}: ${reply.text}`);
  }
  const log = service.logged.join('\n');
  assert.match(log, /GET \/SUCCESS 404/);
  assert.match(log, /POST \/rest\/2\.0\/face\/v3\/match\/SUCCESS 404/);
  // The decoder's own words are kept, for the log only.
  assert.match(log, /image 1: is a broken PNG image: .+/);
});
