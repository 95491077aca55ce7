'use strict';
// The match body's shape, checked byte by byte as it arrives, holding no
// tree: an array of exactly two objects, each of at most MAX_MEMBERS
// members whose values are strings, numbers, true, false or null. Only a
// body of that shape is handed to JSON.parse, which then builds at most
// two small objects around the photos' text.
//
// feed(chunk) says 'ok' while the body may still be of that shape, 'wrong'
// once it cannot be but is JSON so far (the caller drops what it holds and
// feeds on, to tell "not JSON" from "not of the shape" in a small body),
// or a final refusal: 'not_json', or 'bad_shape' when the nesting goes
// deeper than MAX_DEPTH or the body goes on for more than WRONG_BYTES
// after it went wrong (nothing that deep or long is worth reading on).
// end() gives the final verdict: 'ok', 'not_json' or 'bad_shape'.

const MAX_MEMBERS = 8;
const MAX_DEPTH = 16;
const WRONG_BYTES = 64 << 10;

const QUOTE = 0x22, BACKSLASH = 0x5c, COMMA = 0x2c, COLON = 0x3a;
const OPEN_ARRAY = 0x5b, CLOSE_ARRAY = 0x5d, OPEN_OBJECT = 0x7b, CLOSE_OBJECT = 0x7d;
const ARRAY = 1, OBJECT = 2;

// What the scanner expects next.
const VALUE = 0;          // a value (after "[", ",", ":" or at the start)
const VALUE_OR_CLOSE = 1; // right after "[": a value or "]"
const KEY_OR_CLOSE = 2;   // right after "{": a key or "}"
const KEY = 3;            // after "," in an object
const COLON_NEXT = 4;     // after a key
const AFTER = 5;          // after a value: ",", a closer, or the end
const STRING = 6;         // inside a string
const ESCAPE = 7;         // after a backslash in a string
const HEX = 8;            // inside \uXXXX
const NUMBER = 9;         // inside a number
const LITERAL = 10;       // inside true, false or null

const SPACE = new Uint8Array(256);
for (const c of [0x20, 0x09, 0x0a, 0x0d]) SPACE[c] = 1;
// Bytes that stand for themselves inside a string.
const PLAIN = new Uint8Array(256).fill(1);
for (let c = 0; c < 0x20; c++) PLAIN[c] = 0;
PLAIN[QUOTE] = 0;
PLAIN[BACKSLASH] = 0;
const HEX_DIGIT = new Uint8Array(256);
for (const c of Buffer.from('0123456789abcdefABCDEF', 'latin1')) HEX_DIGIT[c] = 1;
const ESCAPED = new Uint8Array(256);
for (const c of Buffer.from('"\\/bfnrtu', 'latin1')) ESCAPED[c] = 1;
// A number is followed through its grammar a byte at a time, so that one
// of any length costs nothing held: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// Where it is within that grammar (a state), and what each byte leads to
// from there (NO: not a number any more); a number may end only in a state
// marked in NUMBER_END.
const MINUS = 0, ZERO = 1, INTEGER = 2, POINT = 3, FRACTION = 4, EXP = 5, EXP_SIGN = 6, EXPONENT = 7;
const NO = 255;
const NUMBER_NEXT = Array.from({ length: 8 }, () => new Uint8Array(256).fill(NO));
const DIGITS = Buffer.from('0123456789', 'latin1');
const on = (state, bytes, next) => { for (const c of Buffer.from(bytes, 'latin1')) NUMBER_NEXT[state][c] = next; };
on(MINUS, '0', ZERO);
on(MINUS, '123456789', INTEGER);
for (const state of [ZERO, INTEGER]) {
  on(state, '.', POINT);
  on(state, 'eE', EXP);
}
on(INTEGER, DIGITS, INTEGER);
on(POINT, DIGITS, FRACTION);
on(FRACTION, DIGITS, FRACTION);
on(FRACTION, 'eE', EXP);
on(EXP, '+-', EXP_SIGN);
on(EXP, DIGITS, EXPONENT);
on(EXP_SIGN, DIGITS, EXPONENT);
on(EXPONENT, DIGITS, EXPONENT);
const NUMBER_END = new Uint8Array(8);
for (const state of [ZERO, INTEGER, FRACTION, EXPONENT]) NUMBER_END[state] = 1;
// Bytes that may go on a number, whatever its state: any other ends it.
const NUMBER_BYTE = new Uint8Array(256);
for (const c of Buffer.from('0123456789+-.eE', 'latin1')) NUMBER_BYTE[c] = 1;
const NUMBER_START = { 0x2d: MINUS, 0x30: ZERO };
for (const c of Buffer.from('123456789', 'latin1')) NUMBER_START[c] = INTEGER;
const LITERALS = { 0x74: 'true', 0x66: 'false', 0x6e: 'null' };

class BodyShape {
  constructor() {
    this.state = VALUE;
    this.kinds = new Uint8Array(MAX_DEPTH + 1); // container kind per depth
    this.depth = 0;
    this.items = 0;        // items begun in the top array
    this.members = 0;      // members begun in the current image object
    this.fits = true;      // still of the shape
    this.wrong_left = WRONG_BYTES; // bytes still looked at once it is not
    this.done = false;     // the top value has ended
    this.verdict = null;   // a final refusal once found
    this.hex_left = 0;
    this.string_is_key = false;
    this.number = ZERO;    // where the number being read is in its grammar
    this.literal = '';     // the literal being read,
    this.matched = 0;      // and how many of its letters have come
  }

  feed(chunk) {
    if (this.verdict === null && !this.fits) {
      this.wrong_left -= chunk.length;
      if (this.wrong_left < 0)
        this.refuse('bad_shape');
    }
    if (this.verdict === null)
      this.scan(chunk);
    if (this.verdict !== null)
      return this.verdict;
    return this.fits ? 'ok' : 'wrong';
  }

  end() {
    if (this.verdict === null && (this.state === NUMBER || this.state === LITERAL))
      this.end_token();
    if (this.verdict !== null)
      return this.verdict;
    if (!this.done)
      return 'not_json';
    return this.fits && this.items === 2 ? 'ok' : 'bad_shape';
  }

  scan(bytes) {
    const n = bytes.length;
    let i = 0;
    while (i < n) {
      const c = bytes[i];
      switch (this.state) {
        case STRING: {
          // The photos' text is nearly all of a body: a tight loop.
          let j = i;
          while (j < n && PLAIN[bytes[j]] === 1)
            j++;
          if (j === n)
            return;
          const d = bytes[j];
          if (d === QUOTE) {
            if (this.string_is_key)
              this.state = COLON_NEXT;
            else
              this.after_value();
          } else if (d === BACKSLASH) {
            this.state = ESCAPE;
          } else {
            return this.refuse('not_json'); // a control character
          }
          i = j + 1;
          continue;
        }
        case ESCAPE:
          if (!ESCAPED[c])
            return this.refuse('not_json');
          if (c === 0x75) {
            this.state = HEX;
            this.hex_left = 4;
          } else {
            this.state = STRING;
          }
          i++;
          continue;
        case HEX:
          if (!HEX_DIGIT[c])
            return this.refuse('not_json');
          if (--this.hex_left === 0)
            this.state = STRING;
          i++;
          continue;
        case NUMBER:
          if (NUMBER_BYTE[c]) {
            this.number = NUMBER_NEXT[this.number][c];
            if (this.number === NO)
              return this.refuse('not_json');
            i++;
            continue;
          }
          if (!this.end_token())
            return;
          continue; // the byte after the number, looked at again
        case LITERAL:
          if (c >= 0x61 && c <= 0x7a) {
            if (this.matched >= this.literal.length || this.literal.charCodeAt(this.matched) !== c)
              return this.refuse('not_json');
            this.matched++;
            i++;
            continue;
          }
          if (!this.end_token())
            return;
          continue; // the byte after the literal, looked at again
        default:
          break;
      }
      i++;
      if (SPACE[c] === 1) {
        while (i < n && SPACE[bytes[i]] === 1)
          i++;
        continue;
      }
      switch (this.state) {
        case VALUE:
        case VALUE_OR_CLOSE:
          if (this.state === VALUE_OR_CLOSE && c === CLOSE_ARRAY) {
            this.close(ARRAY);
            break;
          }
          this.begin_value(c);
          break;
        case KEY_OR_CLOSE:
        case KEY:
          if (this.state === KEY_OR_CLOSE && c === CLOSE_OBJECT) {
            this.close(OBJECT);
            break;
          }
          if (c !== QUOTE)
            return this.refuse('not_json');
          if (this.depth === 2 && ++this.members > MAX_MEMBERS)
            this.fits = false;
          this.state = STRING;
          this.string_is_key = true;
          break;
        case COLON_NEXT:
          if (c !== COLON)
            return this.refuse('not_json');
          this.state = VALUE;
          break;
        case AFTER:
          if (this.depth === 0)
            return this.refuse('not_json'); // bytes after the top value
          if (c === COMMA) {
            this.state = this.kinds[this.depth] === ARRAY ? VALUE : KEY;
          } else if (c === CLOSE_ARRAY) {
            this.close(ARRAY);
          } else if (c === CLOSE_OBJECT) {
            this.close(OBJECT);
          } else {
            return this.refuse('not_json');
          }
          break;
        default:
          return this.refuse('not_json');
      }
      if (this.verdict !== null)
        return;
    }
  }

  // A value starting with byte C, at the current depth.
  begin_value(c) {
    const depth = this.depth;
    if (depth === 1 && ++this.items > 2)
      this.fits = false;
    if (c === OPEN_ARRAY || c === OPEN_OBJECT) {
      const kind = c === OPEN_ARRAY ? ARRAY : OBJECT;
      // The top is an array, its items objects, and their members no
      // containers.
      if ((depth === 0 && kind !== ARRAY) || (depth === 1 && kind !== OBJECT) || depth >= 2)
        this.fits = false;
      if (depth === MAX_DEPTH)
        return this.refuse('bad_shape');
      this.depth = depth + 1;
      this.kinds[this.depth] = kind;
      if (this.depth === 2)
        this.members = 0;
      this.state = kind === ARRAY ? VALUE_OR_CLOSE : KEY_OR_CLOSE;
      return;
    }
    // A scalar: in the top array it stands where an object should.
    if (depth < 2)
      this.fits = false;
    if (c === QUOTE) {
      this.state = STRING;
      this.string_is_key = false;
    } else if (NUMBER_START[c] !== undefined) {
      this.state = NUMBER;
      this.number = NUMBER_START[c];
    } else if (LITERALS[c]) {
      this.state = LITERAL;
      this.literal = LITERALS[c];
      this.matched = 1;
    } else {
      this.refuse('not_json');
    }
  }

  // Ends a number or literal; false when it was not one.
  end_token() {
    const ok = this.state === NUMBER ? NUMBER_END[this.number] === 1 : this.matched === this.literal.length;
    if (!ok) {
      this.refuse('not_json');
      return false;
    }
    this.after_value();
    return true;
  }

  close(kind) {
    if (this.kinds[this.depth] !== kind)
      return this.refuse('not_json');
    this.depth--;
    this.after_value();
  }

  after_value() {
    this.state = AFTER;
    if (this.depth === 0)
      this.done = true;
  }

  refuse(verdict) {
    this.verdict = verdict;
  }
}

module.exports = { BodyShape, MAX_MEMBERS, MAX_DEPTH };
