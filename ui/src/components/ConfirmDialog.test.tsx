// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../i18n';
import { LOCALE_KEY } from '../storage';
import type { PrepareReply } from '../types';
import { ConfirmDialog, type ConfirmDialogProps } from './ConfirmDialog';

const reply: PrepareReply = {
  operation_id: 'f'.repeat(64),
  kind: 'process',
  expires_at_ms: Date.now() + 90_000,
  item_count: 2,
  estimated_bytes: 0,
  summary_key: 'opSummary.processForce',
  summary_params: [['count', '2']],
};

let root: HTMLElement;
beforeEach(() => {
  localStorage.setItem(LOCALE_KEY, 'en');
  root = document.createElement('div');
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
});

function show(props: Partial<ConfirmDialogProps>) {
  const onConfirm = vi.fn();
  const onCancel = vi.fn();
  act(() =>
    render(
      <I18nProvider>
        <ConfirmDialog title="Confirm" reply={reply} confirmLabel="Run it" onConfirm={onConfirm} onCancel={onCancel} {...props} />
      </I18nProvider>,
      root,
    ),
  );
  const buttons = [...root.querySelectorAll('button')];
  return { onConfirm, onCancel, cancel: buttons[0], confirm: buttons[1] };
}

describe('confirmation dialog', () => {
  it('shows the summary, counts, validity, the page notice and its own cancel label', () => {
    const { cancel } = show({ notice: 'Save your work first', cancelLabel: 'Keep them' });
    const text = root.textContent ?? '';
    expect(text).toContain('Ready to force-terminate 2 processes');
    expect(text).toContain('2 targets involved');
    expect(text).toContain('Valid for 2 more minutes');
    expect(text).toContain('Save your work first');
    expect(cancel.textContent).toBe('Keep them');
    expect(root.querySelector('.confirm-irreversible')).toBeNull();
  });

  // A termination or a quit frees no space: its title says what it does and it shows no estimate.
  it.each([
    ['en', 'process', 'Confirm this termination', null],
    ['en', 'app_terminate', 'Confirm this termination', null],
    ['en', 'app_graceful_quit', 'Confirm this quit request', null],
    ['en', 'cache', 'Confirm this cleanup', 'Estimated reclaim: 1.0 KB'],
    ['en', 'docker', 'Confirm this cleanup', 'Estimated reclaim: 1.0 KB'],
    ['en', 'uninstall', 'Confirm this cleanup', 'Estimated reclaim: 1.0 KB'],
    ['zh-CN', 'process', '确认本次终止', null],
    ['zh-CN', 'app_terminate', '确认本次终止', null],
    ['zh-CN', 'app_graceful_quit', '确认本次退出', null],
    ['zh-CN', 'cache', '确认本次清理', '预计释放：1.0 KB'],
  ] as const)('%s %s: titled "%s", estimate %j', (locale, kind, title, estimate) => {
    localStorage.setItem(LOCALE_KEY, locale);
    show({ title: undefined, reply: { ...reply, kind, estimated_bytes: 1024 } });
    expect(root.querySelector('.modal-title')?.textContent).toBe(title);
    const facts = [...root.querySelectorAll('.confirm-facts li')].map((li) => li.textContent);
    expect(facts).toHaveLength(estimate === null ? 2 : 3);
    if (estimate !== null) expect(facts).toContain(estimate);
  });

  it('keeps a title the page gives', () => {
    show({ title: 'Uninstall Foo?' });
    expect(root.querySelector('.modal-title')?.textContent).toBe('Uninstall Foo?');
  });

  it('marks an operation that the page calls irreversible, without the size warning', () => {
    show({ irreversible: true });
    expect(root.querySelector('.confirm-irreversible')?.textContent).toContain('This action cannot be undone');
    expect(root.querySelector('.confirm-large')).toBeNull();
  });

  it('disables confirming while the page is busy', () => {
    const { confirm, onConfirm } = show({ busy: true });
    expect(confirm.disabled).toBe(true);
    act(() => confirm.click());
    expect(onConfirm).not.toHaveBeenCalled();
  });

  it('cancels on the dimmed background only', () => {
    const { onCancel, onConfirm, confirm } = show({});
    act(() => (root.querySelector('.confirm-summary') as HTMLElement).click());
    expect(onCancel).not.toHaveBeenCalled();
    act(() => (root.querySelector('.modal-backdrop') as HTMLElement).click());
    expect(onCancel).toHaveBeenCalledTimes(1);
    act(() => confirm.click());
    expect(onConfirm).toHaveBeenCalledTimes(1);
  });
});
