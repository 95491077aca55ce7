'use strict';
// The match body's shape checker against JSON.parse itself: on every
// body, fed whole and fed byte by byte, it must give the verdict that
// parsing the body and looking at the tree would give.
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { BodyShape, MAX_MEMBERS, MAX_DEPTH } = require('../src/http/body_shape');

function scanned(body, piece) {
  const shape = new BodyShape();
  for (let i = 0; i < body.length; i += piece) {
    const verdict = shape.feed(body.subarray(i, i + piece));
    if (verdict === 'not_json' || verdict === 'bad_shape')
      return verdict;
  }
  return shape.end();
}

const is_scalar = (v) => v === null || ['string', 'number', 'boolean'].includes(typeof v);

// What the tree says: 'ok', 'bad_shape' or 'not_json'.
function parsed(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return 'not_json';
  }
  const fits = Array.isArray(value) && value.length === 2 && value.every((item) =>
    item !== null && typeof item === 'object' && !Array.isArray(item) &&
    Object.keys(item).length <= MAX_MEMBERS && Object.values(item).every(is_scalar));
  return fits ? 'ok' : 'bad_shape';
}

const image = { image: 'QUJD\nRA==', image_type: 'BASE64' };
const bodies = [
  JSON.stringify([image, image]),
  JSON.stringify([image, image], null, '\t'),
  ' \r\n[ {"image":"AAAA"} , {} ] \n',
  '[{"a":1,"b":-0.5e+3,"c":true,"d":false,"e":null,"f":"\\u00e9\\"\\\\\\/\\b\\f\\n\\r\\t"},{}]',
  JSON.stringify([Object.fromEntries(Array.from({ length: MAX_MEMBERS }, (_, i) => [`m${i}`, 'x'])), {}]),
  // Not of the shape, but JSON.
  JSON.stringify([Object.fromEntries(Array.from({ length: MAX_MEMBERS + 1 }, (_, i) => [`m${i}`, 'x'])), {}]),
  JSON.stringify([image]), JSON.stringify([image, image, image]), '[]', '{}', '"x"', '12', 'null',
  JSON.stringify({ image: 'AAAA', image_type: 'BASE64' }),
  '[{"image": "AAAA", "image_type": "BASE64"}, "SUCCESS"]',
  '[{"image": ["AAAA"]}, {}]', '[{"image": {"x": "y"}}, {}]', '[[], {}]', '[{}, []]', '[{}, 1]',
  '[[[[[[[[[[[[]]]]]]]]]]]]', '[{},{},{},{},{}]', '[{}, {}, []]',
  '[{"a":"b","a":"c"},{}]',
  // Numbers of any length: nothing of them is held.
  `[{"":${'1'.repeat(65)}},{}]`, `[{"a":-${'9'.repeat(5000)}.${'0'.repeat(5000)}e-${'7'.repeat(300)}},{}]`,
  `[{"a":0.${'5'.repeat(100)}E+1},{}]`,
  // Not JSON.
  '', ' ', '{"error_msg": "SUCCESS"', '["SUCCESS", SUCCESS]', '[{},{}', '[{},{}]]', '[{},{}] x', '[{},{}][]',
  '[{},{},]', '[,{},{}]', '[{} {}]', '[{"a" "b"},{}]', '[{"a":},{}]', '[{a:"b"},{}]', '[{"a":"b",},{}]',
  '[{"a":"\\x"},{}]', '[{"a":"\\u12g4"},{}]', '[{"a":"line\nbreak"},{}]', '[{"a":"tab\there"},{}]',
  '[{"a":"unit\u001fseparator"},{}]', `[{"a":0${'1'.repeat(70)}},{}]`, `[{"a":${'1'.repeat(70)}.},{}]`,
  `[{"a":${'1'.repeat(70)}e+-1},{}]`, '[{"a":1-2},{}]', '[{"a":0x1F},{}]', '[{"a":1e5.5},{}]',
  '[{"a":01},{}]', '[{"a":1.},{}]', '[{"a":.5},{}]', '[{"a":-},{}]', '[{"a":1e},{}]', '[{"a":+1},{}]',
  '[{"a":tru},{}]', '[{"a":truex},{}]', '[{"a":nul},{}]', '[{"a":True},{}]', '[{"a":"b"}},{}]', '[{"a":"b"],{}]',
  '[{"a":"unterminated},{}]', '[{}, {}', '\ufeff[{},{}]', '[{},{}]\u0000',
];

test('the checker agrees with JSON.parse on every body, whole and byte by byte', () => {
  for (const text of bodies) {
    const body = Buffer.from(text);
    const expected = parsed(text);
    assert.equal(scanned(body, body.length || 1), expected, `whole: ${JSON.stringify(text)}`);
    assert.equal(scanned(body, 1), expected, `byte by byte: ${JSON.stringify(text)}`);
    assert.equal(scanned(body, 3), expected, `in threes: ${JSON.stringify(text)}`);
  }
});

test('nesting past its limit is refused at that byte, not at the end of the body', () => {
  const shape = new BodyShape();
  const verdicts = [];
  for (let i = 0; i < MAX_DEPTH + 5; i++)
    verdicts.push(shape.feed(Buffer.from('[')));
  assert.equal(verdicts[0], 'ok');
  assert.equal(verdicts[1], 'wrong');
  assert.equal(verdicts[MAX_DEPTH - 1], 'wrong');
  assert.equal(verdicts[MAX_DEPTH], 'bad_shape');
  // Deep inside a member too.
  assert.equal(scanned(Buffer.from(`[{"a":${'['.repeat(MAX_DEPTH)}`), 1 << 20), 'bad_shape');
});

test('a third item makes the body wrong as soon as it starts; a syntax error ends it at once', () => {
  const shape = new BodyShape();
  assert.equal(shape.feed(Buffer.from('[{"image":"AAAA"},{},')), 'ok');
  assert.equal(shape.feed(Buffer.from('{')), 'wrong');
  assert.equal(shape.feed(Buffer.from('}, {} ,')), 'wrong');
  assert.equal(shape.feed(Buffer.from(']')), 'not_json');
});

test('a body gone wrong is looked at for 64 KiB more, to tell a broken one from one of another shape, then refused', () => {
  const wrong_then = (tail) => Buffer.concat([Buffer.from('[{},{},{}'), Buffer.alloc(60 << 10, ' '), Buffer.from(tail)]);
  assert.equal(scanned(wrong_then(']'), 4096), 'bad_shape');
  assert.equal(scanned(wrong_then('x'), 4096), 'not_json');
  // Wrong in its first 16 KiB, then 64 KiB more looked at: refused in the
  // sixth, before the syntax error at its end.
  const long = Buffer.concat([Buffer.from('[{},{},{}'), Buffer.alloc(100 << 10, ' '), Buffer.from('x')]);
  const shape = new BodyShape();
  const verdicts = [];
  for (let i = 0; i < long.length; i += 16 << 10)
    verdicts.push(shape.feed(long.subarray(i, i + (16 << 10))));
  assert.deepEqual(verdicts.slice(0, 6), ['wrong', 'wrong', 'wrong', 'wrong', 'wrong', 'bad_shape']);
  // A body of the shape is read to its end, however long.
  const spaced = Buffer.concat([Buffer.from('[{},{}'), Buffer.alloc(1 << 20, ' '), Buffer.from(']')]);
  assert.equal(scanned(spaced, 16 << 10), 'ok');
});

// Numbers of the JSON grammar in every form, each as a member's value, at
// a body's end and before more: accepted exactly when JSON.parse takes it
// (the column says which, so that a checker and parser agreeing wrongly
// would show too).
test('numbers in every form of the grammar: zeros after a first digit, signs, fractions, exponents', () => {
  const numbers = [
    // [text, a number]
    ['0', true], ['-0', true], ['10', true], ['100', true], ['1000000', true], ['-10', true], ['9007199254740993', true],
    ['0.0', true], ['0.5', true], ['10.01', true], ['-1.5', true], ['1.000', true],
    ['1e5', true], ['1E5', true], ['1e+5', true], ['1E+5', true], ['1e-5', true], ['-1.5e-3', true], ['0e0', true],
    ['10e10', true], ['100E-100', true], ['1e05', true], ['0.0e-0', true], ['1e999', true],
    ['01', false], ['00', false], ['-01', false], ['000', false], ['1.', false], ['.5', false], ['-.5', false],
    ['+1', false], ['--1', false], ['-', false], ['1e', false], ['1e+', false], ['1e-', false], ['1.e5', false],
    ['1ee5', false], ['1e5e5', false], ['1.5.5', false], ['0x10', false], ['1_000', false], ['Infinity', false],
    ['NaN', false], ['-Infinity', false], ['1e+-5', false], ['0.e1', false], ['١', false],
  ];
  for (const [number, valid] of numbers)
    for (const text of [`[{"n":${number}},{}]`, `[{"n":${number},"m":1},{}]`, `[{"n":[${number}]},{}]`, `[{"n":${number} },{}]`]) {
      const expected = parsed(text);
      assert.equal(expected !== 'not_json', valid, `JSON.parse on ${text}`);
      const body = Buffer.from(text);
      for (const piece of [body.length, 1, 2])
        assert.equal(scanned(body, piece), expected, `${text} in pieces of ${piece}`);
    }
});
