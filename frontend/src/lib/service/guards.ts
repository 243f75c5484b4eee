// Checks of values that come from the back end, built from small pieces so that a record's check
// names each of its fields and the compiler holds the check to the record's type. A check does
// not copy or mend: a value passes as it came, or it does not pass.
export type Guard<T> = (v: unknown) => v is T;

export type Json = Record<string, unknown>;

export const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
export const isText: Guard<string> = (v): v is string => typeof v === 'string';
// A text with something in it besides white space.
export const isId: Guard<string> = (v): v is string => typeof v === 'string' && v.trim() !== '';
export const isNumber: Guard<number> = (v): v is number => typeof v === 'number' && Number.isFinite(v);
export const isInteger: Guard<number> = (v): v is number => Number.isSafeInteger(v);
export const isCount: Guard<number> = (v): v is number => Number.isSafeInteger(v) && (v as number) >= 0;
export const isBool: Guard<boolean> = (v): v is boolean => typeof v === 'boolean';
// A JSON object whose fields this check leaves to their readers.
export const isAnyObject: Guard<Json> = isObject;

export const nullable =
  <T>(check: Guard<T>): Guard<T | null> =>
  (v): v is T | null =>
    v === null || check(v);

export const oneOf =
  <const T extends readonly (string | number | boolean | null)[]>(...values: T): Guard<T[number]> =>
  (v): v is T[number] =>
    values.includes(v as T[number]);

export const listOf =
  <T>(check: Guard<T>): Guard<T[]> =>
  (v): v is T[] =>
    Array.isArray(v) && v.every((item) => check(item));

export const byIdOf =
  <T>(check: Guard<T>): Guard<Record<string, T>> =>
  (v): v is Record<string, T> =>
    isObject(v) && Object.values(v).every((item) => check(item));

export type FieldChecks<T> = { readonly [K in keyof T]-?: Guard<T[K]> };

// A record with every field its type names; fields it does not name are left alone.
export const recordOf =
  <T>(fields: FieldChecks<T>): Guard<T> =>
  (v): v is T =>
    isObject(v) && Object.entries(fields).every(([key, check]) => (check as Guard<unknown>)(v[key]));

// The reader of a command's answer that the page also receives as an event: the event's own
// check, refusing with a TypeError that names the command and the first field that is wrong.
export function readRecordOf<T>(what: string, fields: FieldChecks<T>, v: unknown): T {
  if (!isObject(v)) throw new TypeError(`${what}: not an object`);
  for (const [key, check] of Object.entries(fields)) {
    if (!(check as Guard<unknown>)(v[key])) throw new TypeError(`${what}: "${key}" is not what the back end writes`);
  }
  return v as T;
}
