import { ShieldAlert, ShieldCheck, Trash2 } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  appVersion,
  checkForUpdate,
  disableAutostart,
  downloadAndInstallUpdate,
  enableAutostart,
  isAutostartEnabled,
  requestNotificationPermission,
  restartApp,
} from '../../bridge';
import {
  addWhitelist,
  getFdaStatus,
  getWhitelist,
  openFullDiskAccessSettings,
  removeWhitelist,
  type WhitelistKind,
} from '../../commands';
import { loadErrorLine, opErrorLine, type Line } from '../../components/MessageLines';
import { Switch } from '../../components/Switch';
import { toCommandError } from '../../errors';
import { hasFeature, useFlavor } from '../../flavor';
import { formatRelativeTime } from '../../format';
import { useI18n } from '../../i18n';
import { notificationPermissionGranted } from '../../notify';
import { readPrefs, writePrefs, type LocaleChoice, type UiPrefs } from '../../storage';
import type { FdaStatus, WhitelistEntry } from '../../types';
import type { PageProps } from '../types';
import {
  downloadProgressText,
  FDA_POLL_MS,
  FDA_UNKNOWN,
  fdaFine,
  fdaOffersButton,
  fdaTextKey,
  updateFailureText,
  whitelistBadge,
  type UpdateState,
} from './settings';
import './settings.css';

/** Shown until the platform tells the real version. */
const VERSION_UNKNOWN = '0.1.0';

const LANGUAGES: ReadonlyArray<[LocaleChoice, 'settings.languageAuto' | 'settings.languageZh' | 'settings.languageEn']> = [
  ['auto', 'settings.languageAuto'],
  ['zh-CN', 'settings.languageZh'],
  ['en', 'settings.languageEn'],
];

export function SettingsPage({ active }: PageProps) {
  const i18n = useI18n();
  const { t, locale, effectiveLocale, setLocale } = i18n;
  const flavor = useFlavor();

  const [fda, setFda] = useState<FdaStatus | null>(null);
  const [fdaOpenFailed, setFdaOpenFailed] = useState(false);
  const [autostart, setAutostart] = useState(false);
  const [autostartBusy, setAutostartBusy] = useState(false);
  // null until the first answer: neither granted nor known to be missing.
  const [permitted, setPermitted] = useState<boolean | null>(null);
  // Read at once, so the switches show what is stored whatever the reads below do.
  const [prefs, setPrefs] = useState<UiPrefs>(readPrefs);
  const [version, setVersion] = useState(VERSION_UNKNOWN);
  const [update, setUpdate] = useState<UpdateState>({ state: 'idle' });
  const [whitelist, setWhitelist] = useState<WhitelistEntry[]>([]);
  const [whitelistError, setWhitelistError] = useState<Line | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [formKind, setFormKind] = useState<WhitelistKind>('process');
  const [formValue, setFormValue] = useState('');
  const [formNote, setFormNote] = useState('');
  const [formBusy, setFormBusy] = useState(false);

  const live = useRef({ alive: true, newestReload: 0 });

  /** The reads of the page, in order; a failed whitelist read ends them, other failures do not. */
  const reload = async () => {
    const s = live.current;
    const seq = ++s.newestReload;
    const current = () => s.alive && seq === s.newestReload;
    let entries: WhitelistEntry[];
    try {
      entries = await getWhitelist();
    } catch (err) {
      if (current()) setWhitelistError(loadErrorLine(toCommandError(err)));
      return;
    }
    if (!current()) return;
    setWhitelist(entries);
    setWhitelistError(null);
    try {
      const enabled = await isAutostartEnabled();
      if (current()) setAutostart(enabled === true);
    } catch {
      // The switch keeps what it shows.
    }
    try {
      const granted = await notificationPermissionGranted();
      if (current()) setPermitted(granted);
    } catch {
      // Unknown stays unknown.
    }
    try {
      const v = await appVersion();
      if (current() && typeof v === 'string') setVersion(v);
    } catch {
      // The placeholder version stays.
    }
    if (current()) setPrefs(readPrefs());
  };

  useEffect(() => {
    const s = live.current;
    s.alive = true;
    void reload();
    return () => {
      s.alive = false;
    };
  }, []);

  // Full Disk Access: asked now, every 5 s and whenever the window gains focus; only the newest
  // answer counts.
  useEffect(() => {
    let alive = true;
    let newest = 0;
    const poll = async () => {
      const seq = ++newest;
      let status: FdaStatus;
      try {
        status = (await getFdaStatus()) ?? FDA_UNKNOWN;
      } catch {
        status = FDA_UNKNOWN;
      }
      if (alive && seq === newest) setFda(status);
    };
    const onFocus = () => void poll();
    void poll();
    const timer = setInterval(onFocus, FDA_POLL_MS);
    window.addEventListener('focus', onFocus);
    return () => {
      alive = false;
      clearInterval(timer);
      window.removeEventListener('focus', onFocus);
    };
  }, []);

  const openFda = async () => {
    const opened = await openFullDiskAccessSettings();
    if (live.current.alive && !opened) setFdaOpenFailed(true);
  };

  const toggleAutostart = async (on: boolean) => {
    setAutostartBusy(true);
    try {
      await (on ? enableAutostart() : disableAutostart());
      if (live.current.alive) setAutostart(on);
    } catch (err) {
      console.error('切换登录时启动失败', err);
    } finally {
      if (live.current.alive) setAutostartBusy(false);
    }
  };

  const askPermission = async (): Promise<boolean> => {
    let granted = false;
    try {
      granted = (await requestNotificationPermission()) === 'granted';
    } catch {
      // A failed request is a refusal.
    }
    if (live.current.alive) setPermitted(granted);
    return granted;
  };

  const toggleNotify = async (on: boolean) => {
    // Permission first: a refusal still stores the wish, and the request link stays offered.
    if (on && permitted !== true) await askPermission();
    if (live.current.alive) setPrefs(writePrefs({ notifyOnCleanComplete: on }));
  };

  const checkUpdate = async () => {
    setUpdate({ state: 'checking' });
    try {
      const found = await checkForUpdate();
      if (live.current.alive) setUpdate(found ? { state: 'available', update: found } : { state: 'uptodate' });
    } catch (err) {
      console.error('检查更新失败', err);
      if (live.current.alive) setUpdate({ state: 'error', err: toCommandError(err), during: 'check' });
    }
  };

  const installUpdate = async () => {
    let downloaded = 0;
    let total: number | null = null;
    setUpdate({ state: 'downloading', downloaded, total });
    try {
      await downloadAndInstallUpdate((event) => {
        if (event.kind === 'started') total = event.contentLength ?? null;
        else if (event.kind === 'progress') downloaded += event.chunkLength;
        if (live.current.alive) setUpdate({ state: 'downloading', downloaded, total });
      });
      if (!live.current.alive) return;
      setUpdate({ state: 'ready', downloaded, total });
      await restartApp();
    } catch (err) {
      console.error('下载或安装更新失败', err);
      if (live.current.alive) setUpdate({ state: 'error', err: toCommandError(err), during: 'install' });
    }
  };

  const addEntry = async () => {
    const value = formValue.trim();
    if (value === '' || formBusy) return;
    setFormBusy(true);
    setWhitelistError(null);
    try {
      await addWhitelist(formKind, value, formNote.trim());
      if (!live.current.alive) return;
      setFormValue('');
      setFormNote('');
      setFormOpen(false);
      void reload();
    } catch (err) {
      // The form stays as typed, so nothing is lost.
      if (live.current.alive) setWhitelistError(opErrorLine(err));
    } finally {
      if (live.current.alive) setFormBusy(false);
    }
  };

  const removeEntry = async (id: number) => {
    setWhitelistError(null);
    try {
      await removeWhitelist(id);
      if (live.current.alive) void reload();
    } catch (err) {
      if (live.current.alive) setWhitelistError(opErrorLine(err));
    }
  };

  const closeForm = () => {
    setFormOpen(false);
    setFormValue('');
    setFormNote('');
    setWhitelistError(null);
  };

  const notifyWanted = prefs.notifyOnCleanComplete;
  const notifyMissing = notifyWanted && permitted === false;
  const fine = fdaFine(fda);
  const now = Date.now();

  // Hidden, the page keeps its state and its work but draws nothing.
  if (!active) return null;

  return (
    <div class="page page-settings" data-page="settings">
      <section class={`card settings-card fda-card${fine ? ' fine' : ''}`} data-fda>
        <div class="fda-head">
          {fine ? <ShieldCheck size={20} aria-hidden="true" /> : <ShieldAlert size={20} aria-hidden="true" />}
          <h2>{t('settings.fda.title')}</h2>
        </div>
        <p class="fda-text">{t(fdaTextKey(fda))}</p>
        {fdaOffersButton(fda) ? (
          <div class="fda-action">
            <button type="button" class="btn btn-primary" onClick={() => void openFda()}>
              {t('settings.fda.openSettings')}
            </button>
            <p class="settings-hint" role={fdaOpenFailed ? 'alert' : undefined}>
              {fdaOpenFailed ? t('settings.fda.openFailed') : t('settings.fda.manualHint')}
            </p>
          </div>
        ) : null}
      </section>

      <section class="card settings-card" data-section="general">
        <h2>{t('settings.general')}</h2>
        <p class="settings-desc">{t('settings.generalDesc')}</p>
        {hasFeature(flavor, 'autoStart') ? (
          <div class="settings-row" data-setting="autostart">
            <div class="settings-row-text">
              <span class="settings-row-title">{t('settings.autostart')}</span>
              <span class="settings-desc">{t('settings.autostartDesc')}</span>
            </div>
            <Switch
              checked={autostart}
              disabled={autostartBusy}
              label={t('settings.autostart')}
              onChange={(on) => void toggleAutostart(on)}
            />
          </div>
        ) : null}
        <div class="settings-row" data-setting="notify">
          <div class="settings-row-text">
            <span class="settings-row-title">{t('settings.notifyClean')}</span>
            <span class="settings-desc">{t('settings.notifyCleanDesc')}</span>
            {notifyMissing ? (
              <button type="button" class="settings-link" onClick={() => void askPermission()}>
                {t('settings.notifyRequestPrompt')}
              </button>
            ) : null}
          </div>
          <Switch
            checked={notifyWanted && permitted === true}
            disabled={notifyMissing}
            label={t('settings.notifyClean')}
            onChange={(on) => void toggleNotify(on)}
          />
        </div>
        <div class="settings-row" data-setting="sound">
          <div class="settings-row-text">
            <span class="settings-row-title">{t('settings.cleanupSound')}</span>
            <span class="settings-desc">{t('settings.cleanupSoundDesc')}</span>
          </div>
          <Switch
            checked={prefs.cleanupSoundEnabled}
            label={t('settings.cleanupSound')}
            onChange={(on) => setPrefs(writePrefs({ cleanupSoundEnabled: on }))}
          />
        </div>
      </section>

      <section class="card settings-card" data-section="language">
        <h2>{t('settings.language')}</h2>
        <p class="settings-desc">{t('settings.languageDesc')}</p>
        <div class="settings-segmented" role="group" aria-label={t('settings.language')}>
          {LANGUAGES.map(([choice, key]) => (
            <button
              key={choice}
              type="button"
              class={choice === locale ? 'active' : undefined}
              aria-pressed={choice === locale}
              data-locale={choice}
              onClick={() => setLocale(choice)}
            >
              {t(key)}
            </button>
          ))}
        </div>
      </section>

      {hasFeature(flavor, 'inAppUpdate') ? (
        <section class="card settings-card" data-section="updates">
          <h2>{t('settings.updates')}</h2>
          <p class="settings-desc">{t('settings.updatesDesc')}</p>
          <div class="settings-update">
            <UpdateLine update={update} version={version} />
            {update.state === 'available' || update.state === 'downloading' ? (
              <button
                type="button"
                class="btn btn-primary"
                data-action="download"
                disabled={update.state === 'downloading'}
                onClick={() => void installUpdate()}
              >
                {t('settings.updatesDownload')}
              </button>
            ) : update.state !== 'ready' ? (
              <button
                type="button"
                class="btn"
                data-action="check"
                disabled={update.state === 'checking'}
                onClick={() => void checkUpdate()}
              >
                {update.state === 'checking' ? t('settings.updatesChecking') : t('settings.updatesCheck')}
              </button>
            ) : null}
          </div>
        </section>
      ) : null}

      <section class="card settings-card" data-section="whitelist">
        <div class="settings-card-head">
          <div>
            <h2>{t('settings.whitelist')}</h2>
            <p class="settings-desc">{t('settings.whitelistCount', { count: whitelist.length })}</p>
          </div>
          <button
            type="button"
            class="btn"
            data-action="toggle-form"
            aria-expanded={formOpen}
            onClick={() => (formOpen ? closeForm() : setFormOpen(true))}
          >
            {t('common.add')}
          </button>
        </div>
        {formOpen ? (
          <form
            class="whitelist-form"
            onSubmit={(event) => {
              event.preventDefault();
              void addEntry();
            }}
          >
            <div class="settings-segmented" role="group">
              {(['process', 'path'] as const).map((kind) => (
                <button
                  key={kind}
                  type="button"
                  class={kind === formKind ? 'active' : undefined}
                  aria-pressed={kind === formKind}
                  data-kind={kind}
                  onClick={() => setFormKind(kind)}
                >
                  {kind === 'process' ? t('settings.whitelistKindProcess') : t('settings.whitelistKindPath')}
                </button>
              ))}
            </div>
            <input
              type="text"
              name="value"
              value={formValue}
              placeholder={formKind === 'process' ? t('settings.whitelistKindProcessPH') : t('settings.whitelistKindPathPH')}
              onInput={(event) => setFormValue(event.currentTarget.value)}
            />
            <input
              type="text"
              name="note"
              value={formNote}
              placeholder={t('settings.whitelistNotePH')}
              onInput={(event) => setFormNote(event.currentTarget.value)}
            />
            <div class="whitelist-form-actions">
              <button type="button" class="btn" onClick={closeForm}>
                {t('common.cancel')}
              </button>
              <button type="submit" class="btn btn-primary" disabled={formBusy}>
                {t('common.add')}
              </button>
            </div>
          </form>
        ) : null}
        {whitelistError ? (
          <p class="message-line" role="alert">
            {whitelistError.render(i18n)}
          </p>
        ) : null}
        {whitelist.length === 0 ? (
          <p class="settings-empty">{t('settings.whitelistEmpty')}</p>
        ) : (
          <ul class="whitelist-rows">
            {whitelist.map((entry) => {
              const badge = whitelistBadge(entry.kind);
              return (
                <li key={entry.id} class="whitelist-row" data-id={entry.id}>
                  <span class={`whitelist-chip kind-${badge ? entry.kind : 'other'}`}>{badge ? t(badge) : entry.kind}</span>
                  <span class="whitelist-text">
                    <span class="whitelist-value">{entry.value}</span>
                    {entry.note ? <span class="whitelist-note">{entry.note}</span> : null}
                  </span>
                  <span class="whitelist-time">{formatRelativeTime(entry.added_at, now, t, effectiveLocale)}</span>
                  <button
                    type="button"
                    class="whitelist-remove"
                    title={t('settings.whitelistRemove', { value: entry.value })}
                    aria-label={t('settings.whitelistRemove', { value: entry.value })}
                    data-action="remove"
                    onClick={() => void removeEntry(entry.id)}
                  >
                    <Trash2 size={14} aria-hidden="true" />
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </section>

      <section class="card settings-card" data-section="about">
        <h2>{t('settings.about')}</h2>
        <p>{t('settings.aboutLine1', { version })}</p>
        <p class="settings-desc">{t('settings.aboutLine2')}</p>
        <p class="settings-desc settings-path">{t('settings.aboutDb')}</p>
        <p class="settings-desc settings-path">{t('settings.aboutCli')}</p>
      </section>
    </div>
  );
}

function UpdateLine({ update, version }: { update: UpdateState; version: string }) {
  const { t } = useI18n();
  switch (update.state) {
    case 'uptodate':
      return <p class="settings-update-line">{t('settings.updatesLatest', { version })}</p>;
    case 'available':
      return <p class="settings-update-line">{t('settings.updatesAvailable', { version: update.update.version })}</p>;
    case 'downloading':
    case 'ready':
      return (
        <p class="settings-update-line" role="status">
          {t('settings.updatesDownloading')}{' '}
          <span class="settings-update-bytes">{downloadProgressText(update.downloaded, update.total)}</span>
        </p>
      );
    case 'error':
      return (
        <p class="settings-update-line message-line" role="alert">
          {t('settings.updatesError', { error: updateFailureText(update.err, update.during, t) })}
        </p>
      );
    default:
      return <p class="settings-update-line" />;
  }
}
