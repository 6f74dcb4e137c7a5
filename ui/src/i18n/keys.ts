// Text keys as types, from the checked-in manifest (keys.json): a key written as a literal in
// the page's code must be one of the manifest's, so a misspelling fails the type check.
import type manifest from './keys.json';

export type TextKey = keyof typeof manifest;

/**
 * The key argument of the text functions. A literal (or a union of literals, such as
 * `nav.${UiPage}`) must be a manifest key; a computed text passes, because keys sent by the
 * core (`reason_key`, `summary_key`, "error." + a code, …) are only known at run time.
 * `{}` fits a record over K only when K is not a finite set of literals.
 */
export type KeyArg<K extends string> = [K] extends [TextKey] ? K : {} extends Record<K, true> ? K : TextKey;
