import type { en } from './en';

/** The shape of a dictionary: the English one fixes the keys, every leaf is a string. */
export type Dictionary = typeof en;
