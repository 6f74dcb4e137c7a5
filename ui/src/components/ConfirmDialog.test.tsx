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
    expect(text).toContain('Estimated reclaim: 0 B');
    expect(text).toContain('Valid for 2 more minutes');
    expect(text).toContain('Save your work first');
    expect(cancel.textContent).toBe('Keep them');
    expect(root.querySelector('.confirm-irreversible')).toBeNull();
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
