import { createContext, type ComponentChildren } from 'preact';
import { useCallback, useContext, useMemo, useState } from 'preact/hooks';
import { readLocaleChoice, writeLocaleChoice, type LocaleChoice } from '../storage';
import type { ParamPairs } from '../types';
import type { KeyArg } from './keys';
import {
  browserLanguage,
  DICTIONARIES,
  pairsToParams,
  resolveLocale,
  translate,
  type Locale,
  type Params,
} from './translate';

export type { KeyArg, TextKey } from './keys';

export interface I18n {
  t: <K extends string>(key: KeyArg<K>, params?: Params) => string;
  tText: <K extends string>(key: KeyArg<K>, pairs?: ParamPairs | null) => string;
  /** Translates scan stage keys; any other value is shown as it stands. */
  tStage: (key: string | null | undefined) => string;
  locale: LocaleChoice;
  effectiveLocale: Locale;
  setLocale: (choice: LocaleChoice) => void;
}

const I18nContext = createContext<I18n | null>(null);

export function I18nProvider({ children }: { children: ComponentChildren }) {
  const [locale, setLocaleState] = useState<LocaleChoice>(readLocaleChoice);
  const effectiveLocale = resolveLocale(locale, browserLanguage());

  const setLocale = useCallback((choice: LocaleChoice) => {
    writeLocaleChoice(choice);
    setLocaleState(choice);
  }, []);

  const value = useMemo<I18n>(() => {
    const dictionary = DICTIONARIES[effectiveLocale];
    const t = (key: string, params?: Params) => translate(dictionary, key, params);
    return {
      t,
      tText: (key: string, pairs?: ParamPairs | null) => t(key, pairsToParams(pairs)),
      tStage: (key) => (key && key.startsWith('scanStage.') ? t(key) : (key ?? '')),
      locale,
      effectiveLocale,
      setLocale,
    };
  }, [locale, effectiveLocale, setLocale]);

  // The document's language picks the font faces, so it is set before anything below is laid
  // out: an effect would run after the pages' own layout work and load the other faces first.
  if (document.documentElement.lang !== effectiveLocale) document.documentElement.lang = effectiveLocale;

  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18n {
  const value = useContext(I18nContext);
  if (!value) throw new Error('useI18n 必须在 <I18nProvider> 内使用');
  return value;
}
