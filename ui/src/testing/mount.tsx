// Renders a page (or any part of one) for a test the way the frame does: inside the language
// provider and the flavour, with a fake bridge in place. Needs the happy-dom environment.
import { render, type ComponentChild } from 'preact';
import { act } from 'preact/test-utils';
import { FlavorContext, type BuildFlavor } from '../flavor';
import { I18nProvider } from '../i18n';
import { LOCALE_KEY, type LocaleChoice } from '../storage';
import { FakeIpc } from './fakeIpc';

export interface Mounted {
  root: HTMLElement;
  ipc: FakeIpc;
  /** Lets pending replies and the renders they cause happen (works with fake timers too). */
  settle(): Promise<void>;
  /** Renders `ui` in place of what was mounted, keeping its state (new props, as the frame gives). */
  rerender(ui: ComponentChild): void;
  unmount(): void;
}

export function mount(
  ui: ComponentChild,
  { flavor = 'developer_id', locale = 'en', ipc = new FakeIpc() }: { flavor?: BuildFlavor; locale?: LocaleChoice; ipc?: FakeIpc } = {},
): Mounted {
  window.__TIDORA_IPC__ = ipc;
  localStorage.setItem(LOCALE_KEY, locale);
  const root = document.createElement('div');
  document.body.append(root);
  const show = (child: ComponentChild) =>
    act(() =>
      render(
        <I18nProvider>
          <FlavorContext.Provider value={flavor}>{child}</FlavorContext.Provider>
        </I18nProvider>,
        root,
      ),
    );
  show(ui);
  return {
    root,
    ipc,
    settle: () =>
      act(async () => {
        for (let i = 0; i < 20; i++) await Promise.resolve();
      }),
    rerender: show,
    unmount: () => {
      act(() => render(null, root));
      root.remove();
      delete window.__TIDORA_IPC__;
    },
  };
}
