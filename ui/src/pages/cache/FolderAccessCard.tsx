import { FolderLock } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { grantFolderAccess, listFolderAccess, revokeFolderAccess } from '../../commands';
import { useI18n } from '../../i18n';
import type { FolderAccessStatus } from '../../types';
import { folderRowPath } from './cacheModel';

export interface FolderAccessCardProps {
  /** Told the number of granted folders after every read of the list. */
  onGrantedCount: (count: number) => void;
  /** A grant was stored or removed: the caches are scanned again. */
  onChanged: () => void;
}

/** The store build's folders that the page may scan, each granted through the folder picker. */
export function FolderAccessCard({ onGrantedCount, onChanged }: FolderAccessCardProps) {
  const { t } = useI18n();
  const [rows, setRows] = useState<FolderAccessStatus[]>([]);
  const [pendingKey, setPendingKey] = useState<string | null>(null);
  const [failedKey, setFailedKey] = useState<string | null>(null);
  const alive = useRef(true);
  const latest = useRef({ onGrantedCount, onChanged });
  latest.current = { onGrantedCount, onChanged };

  const load = async () => {
    let next: FolderAccessStatus[] = [];
    try {
      next = await listFolderAccess();
    } catch {
      // An unreadable list shows no rows.
    }
    if (!alive.current) return;
    setRows(next);
    latest.current.onGrantedCount(next.filter((row) => row.granted).length);
  };

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
    };
  }, []);

  const act = async (row: FolderAccessStatus, request: () => Promise<boolean>) => {
    setPendingKey(row.key);
    setFailedKey(null);
    try {
      const changed = await request();
      if (!alive.current || !changed) return;
      await load();
      if (alive.current) latest.current.onChanged();
    } catch {
      if (alive.current) setFailedKey(row.key);
    } finally {
      if (alive.current) setPendingKey((current) => (current === row.key ? null : current));
    }
  };

  const grant = (row: FolderAccessStatus) => act(row, () => grantFolderAccess(row.key, t(row.reasonKey)));
  const revoke = (row: FolderAccessStatus) => act(row, () => revokeFolderAccess(row.key).then(() => true));

  const granted = rows.some((row) => row.granted);
  return (
    <section class={granted ? 'card access-card granted' : 'card access-card'}>
      <header class="access-head">
        <span class="access-mark" aria-hidden="true">
          <FolderLock size={18} />
        </span>
        <div class="access-titles">
          <h2 class="access-title">{t('access.title')}</h2>
          <p class="access-subtitle">{t('access.subtitle')}</p>
        </div>
        {granted ? <span class="chip chip-ok access-hint">{t('access.grantedHint')}</span> : null}
      </header>
      <ul class="access-rows">
        {rows.map((row) => (
          <li key={row.key} class={row.granted ? 'access-row granted' : 'access-row'} data-key={row.key}>
            <div class="access-row-main">
              <span class="access-row-name">{t(row.reasonKey)}</span>
              <span class="access-row-path">{folderRowPath(row)}</span>
              {failedKey === row.key ? (
                <span class="message-line access-row-error" role="alert">
                  {t('opError.failed', { error: row.key })}
                </span>
              ) : null}
            </div>
            {row.granted ? (
              <button type="button" class="btn access-revoke" disabled={pendingKey === row.key} onClick={() => void revoke(row)}>
                {t('access.revoke')}
              </button>
            ) : (
              <button type="button" class="btn btn-primary access-grant" disabled={pendingKey === row.key} onClick={() => void grant(row)}>
                {pendingKey === row.key ? t('access.granting') : t('access.grant')}
              </button>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
