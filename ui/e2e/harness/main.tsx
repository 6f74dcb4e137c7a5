// The real frame plus the shared dialogs and the updater's bridge call, driven by the end-to-end
// tests through `window.__harness`. Built only for the tests, never shipped.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { App } from '../../src/App';
import { downloadAndInstallUpdate } from '../../src/bridge';
import { ConfirmDialog } from '../../src/components/ConfirmDialog';
import { ProtectedDialog } from '../../src/components/ProtectedDialog';
import { I18nProvider, useI18n } from '../../src/i18n';
import type { LocaleChoice } from '../../src/storage';
import type { PrepareReply, ProtectedRow } from '../../src/types';
import '../../src/styles.css';

interface Harness {
  setLocale(choice: LocaleChoice): void;
  confirm(reply: PrepareReply, options?: { irreversible?: boolean; notice?: string }): void;
  protect(rows: ProtectedRow[]): void;
  /** Runs the updater's download through the bridge; its events and end land in `outcome`. */
  update(): Promise<void>;
  outcome: string[];
}

declare global {
  interface Window {
    __harness: Harness;
  }
}

type Open =
  | { kind: 'confirm'; reply: PrepareReply; irreversible?: boolean; notice?: string }
  | { kind: 'protected'; rows: ProtectedRow[] }
  | null;

function Dialogs() {
  const { t, setLocale } = useI18n();
  const [open, setOpen] = useState<Open>(null);

  useEffect(() => {
    const outcome: string[] = [];
    window.__harness = {
      setLocale,
      confirm: (reply, options) => setOpen({ kind: 'confirm', reply, ...options }),
      protect: (rows) => setOpen({ kind: 'protected', rows }),
      update: () =>
        downloadAndInstallUpdate((event) => outcome.push(JSON.stringify(event))).then(
          () => void outcome.push('installed'),
          (err) => void outcome.push(`failed: ${err}`),
        ),
      outcome,
    };
  }, [setLocale]);

  const close = (result: string) => () => {
    window.__harness.outcome.push(result);
    setOpen(null);
  };

  if (open?.kind === 'confirm') {
    return (
      <ConfirmDialog
        title={t('opConfirm.title')}
        reply={open.reply}
        notice={open.notice}
        irreversible={open.irreversible}
        confirmLabel={t('opConfirm.confirm')}
        onConfirm={close('confirmed')}
        onCancel={close('cancelled')}
      />
    );
  }
  if (open?.kind === 'protected') {
    return (
      <ProtectedDialog
        title={t('scan.confirmProtectedTitle')}
        message={t('scan.confirmProtectedMessage')}
        rows={open.rows}
        confirmLabel={t('scan.forceTerminate')}
        cancelLabel={t('common.cancel')}
        onConfirm={close('confirmed')}
        onCancel={close('cancelled')}
      />
    );
  }
  return null;
}

render(
  <I18nProvider>
    <App />
    <Dialogs />
  </I18nProvider>,
  document.getElementById('root')!,
);
