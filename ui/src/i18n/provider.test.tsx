// @vitest-environment happy-dom
import { render } from 'preact';
import { useLayoutEffect } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider, useI18n, type I18n } from '.';
import { LOCALE_KEY } from '../storage';

let seen: I18n | null = null;
function Probe() {
  seen = useI18n();
  return <span id="probe">{seen.t('nav.scan')}</span>;
}

let root: HTMLElement;
beforeEach(() => {
  localStorage.clear();
  root = document.createElement('div');
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
  vi.restoreAllMocks();
});

describe('language provider', () => {
  it('refuses to be used outside the provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(() => render(<Probe />, root)).toThrow('useI18n 必须在 <I18nProvider> 内使用');
  });

  it('starts from the browser language when the stored choice is invalid, and switches at once', () => {
    localStorage.setItem(LOCALE_KEY, 'fr');
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('zh-TW');
    act(() => render(<I18nProvider><Probe /></I18nProvider>, root));
    expect(seen!.locale).toBe('auto');
    expect(seen!.effectiveLocale).toBe('zh-CN');
    expect(root.textContent).toBe('智能扫描');
    expect(document.documentElement.lang).toBe('zh-CN');

    act(() => seen!.setLocale('en'));
    expect(root.textContent).toBe('Smart Scan');
    expect(localStorage.getItem(LOCALE_KEY)).toBe('en');
    expect(document.documentElement.lang).toBe('en');
  });

  it('puts the language on the document before anything below it renders or lays out', () => {
    // It picks the font faces, so it must be right before the first layout, not after it.
    document.documentElement.lang = 'zh-CN';
    localStorage.setItem(LOCALE_KEY, 'en');
    const seenByChild: string[] = [];
    function Child() {
      seenByChild.push(document.documentElement.lang);
      useLayoutEffect(() => void seenByChild.push(document.documentElement.lang), []);
      return null;
    }
    act(() => render(<I18nProvider><Child /></I18nProvider>, root));
    expect(seenByChild).toEqual(['en', 'en']);
  });

  it('translates only scan stage keys as stages', () => {
    localStorage.setItem(LOCALE_KEY, 'en');
    act(() => render(<I18nProvider><Probe /></I18nProvider>, root));
    expect(seen!.tStage('scanStage.npmCache')).toBe('NPM cache');
    expect(seen!.tStage('Visual Studio Code')).toBe('Visual Studio Code');
    expect(seen!.tStage('nav.scan')).toBe('nav.scan');
    expect(seen!.tStage(undefined)).toBe('');
    expect(seen!.tText('error.process_gone', [['pid', '9']])).toBe('The process (PID 9) is already gone — rescan');
  });

  it('takes keys of the manifest as written, and computed keys such as the core sends', () => {
    localStorage.setItem(LOCALE_KEY, 'en');
    act(() => render(<I18nProvider><Probe /></I18nProvider>, root));
    const { t, tText } = seen!;
    const page: 'scan' | 'history' = 'history';
    const code: string = 'process_gone';
    expect(t(`nav.${page}`)).toBe('History');
    expect(tText(`error.${code}`, [['pid', '9']])).toBe('The process (PID 9) is already gone — rescan');
    // A key that is not in the manifest fails the type check when written as a literal.
    // @ts-expect-error misspelled key
    expect(t('nav.histroy')).toBe('nav.histroy');
    // @ts-expect-error one of the keys the union makes does not exist
    expect(tText(`nav.${page === 'history' ? 'histroy' : 'scan'}`)).toBe('nav.histroy');
  });
});
