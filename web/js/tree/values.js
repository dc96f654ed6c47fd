// An entry's value as the table card shows it, and as a person types it for each kind.

import { formatExact, formatNumber } from '../format.js';

export const KINDS = Object.freeze(['double', 'boolean', 'string', 'double[]', 'boolean[]']);
const MAX_SHOWN = 200; // characters of a value drawn in a row
const MAX_STRING_BYTES = 4096;
const MAX_ELEMENTS = 256;

const cut = (text) => (text.length > MAX_SHOWN ? `${text.slice(0, MAX_SHOWN)}…` : text);

// One line for a row: numbers rounded, strings quoted, arrays bracketed.
export function showValue(kind, value) {
  if (value === undefined) return '—';
  switch (kind) {
    case 'double': return formatNumber(value);
    case 'boolean': return String(value);
    case 'string': return cut(JSON.stringify(String(value)));
    case 'double[]': return Array.isArray(value) ? cut(`[${value.map(formatNumber).join(', ')}]`) : '—';
    case 'boolean[]': return Array.isArray(value) ? cut(`[${value.join(', ')}]`) : '—';
    default: return '—';
  }
}

// The value as the editor starts with it: every digit, arrays comma-separated.
export function editText(kind, value) {
  if (value === undefined) return '';
  if (kind === 'double') return formatExact(value);
  if (kind === 'double[]' && Array.isArray(value)) return value.map(formatExact).join(', ');
  if (kind === 'boolean[]' && Array.isArray(value)) return value.join(', ');
  return String(value);
}

export const PLACEHOLDERS = Object.freeze({
  double: '1.5, NaN or -Infinity',
  boolean: 'true or false',
  string: 'any text',
  'double[]': '0.5, -1, 0',
  'boolean[]': 'true, false',
});

const NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i;
const SPECIAL = { NaN: NaN, Infinity: Infinity, '+Infinity': Infinity, '-Infinity': -Infinity };

function parseDouble(text) {
  const t = text.trim();
  if (t in SPECIAL) return SPECIAL[t];
  if (!NUMBER.test(t)) return undefined;
  const v = Number(t);
  return Number.isFinite(v) ? v : undefined;
}

function parseBoolean(text) {
  const t = text.trim().toLowerCase();
  return t === 'true' ? true : t === 'false' ? false : undefined;
}

// { value } for typed text, or { error } saying what the kind wants.
export function parseValue(kind, text) {
  switch (kind) {
    case 'double': {
      const value = parseDouble(text);
      return value === undefined ? { error: 'Enter a number (NaN, Infinity and -Infinity too).' } : { value };
    }
    case 'boolean': {
      const value = parseBoolean(text);
      return value === undefined ? { error: 'Enter true or false.' } : { value };
    }
    case 'string':
      return new TextEncoder().encode(text).length > MAX_STRING_BYTES
        ? { error: `A string holds at most ${MAX_STRING_BYTES} bytes.` } : { value: text };
    case 'double[]':
    case 'boolean[]': {
      const parts = text.trim() === '' ? [] : text.split(',');
      if (parts.length > MAX_ELEMENTS) return { error: `An array holds at most ${MAX_ELEMENTS} elements.` };
      const parse = kind === 'double[]' ? parseDouble : parseBoolean;
      const value = parts.map(parse);
      const bad = value.indexOf(undefined);
      if (bad >= 0) return { error: `Element ${bad} is not ${kind === 'double[]' ? 'a number' : 'true or false'}: separate elements with commas.` };
      return { value };
    }
    default:
      return { error: `Unknown kind ${kind}.` };
  }
}
