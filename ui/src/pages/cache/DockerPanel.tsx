import { RefreshCw, Trash2 } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { dockerInventory, dockerOperation, executeOperation, prepareOperation, type DockerAction } from '../../commands';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { loadErrorText, opErrorText, toCommandError, type CommandError } from '../../errors';
import { dockerTimeAsRfc3339, formatBytes, formatRelativeTime } from '../../format';
import { useI18n } from '../../i18n';
import type {
  DockerContainer,
  DockerImage,
  DockerInventory,
  DockerResult,
  DockerVolume,
  PrepareReply,
  SnapshotEnvelope,
} from '../../types';
import { dockerFailures, dockerFigures, pruneSummary } from './cacheModel';

type Tab = 'images' | 'containers' | 'volumes';
const TABS: readonly Tab[] = ['images', 'containers', 'volumes'];

/** What the panel says under its head: a failure, or the outcome of an action. */
type Message =
  | { kind: 'loadFailed'; error: CommandError }
  | { kind: 'failed'; error: CommandError }
  | { kind: 'partial'; count: number; error: string }
  | { kind: 'done'; result: DockerResult; prune: boolean };

/** Images, containers, volumes and the prune, read through the docker command line. */
export function DockerPanel() {
  const { t, tText } = useI18n();
  const [inventory, setInventory] = useState<SnapshotEnvelope<DockerInventory> | null>(null);
  const [loading, setLoading] = useState(false);
  const [tab, setTab] = useState<Tab>('images');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);
  const [prepared, setPrepared] = useState<{ reply: PrepareReply; action: DockerAction } | null>(null);
  const newestLoad = useRef(0);
  const alive = useRef(true);

  const load = async () => {
    const seq = ++newestLoad.current;
    setLoading(true);
    try {
      const reply = await dockerInventory();
      if (seq !== newestLoad.current || !alive.current) return;
      setInventory(reply);
      setMessage((current) => (current?.kind === 'loadFailed' ? null : current));
    } catch (err) {
      if (seq === newestLoad.current && alive.current) setMessage({ kind: 'loadFailed', error: toCommandError(err) });
    } finally {
      if (seq === newestLoad.current && alive.current) setLoading(false);
    }
  };

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
    };
  }, []);

  const prepare = async (action: DockerAction, key: string | null) => {
    if (!inventory) return;
    setMessage(null);
    try {
      const reply = await prepareOperation(dockerOperation(inventory.snapshot_id, action, key === null ? [] : [key]));
      if (alive.current) setPrepared({ reply, action });
    } catch (err) {
      if (!alive.current) return;
      setMessage({ kind: 'failed', error: toCommandError(err) });
      void load();
    }
  };

  const execute = async (operation: { reply: PrepareReply; action: DockerAction }) => {
    setPrepared(null);
    setBusy(true);
    try {
      const reply = await executeOperation(operation.reply.operation_id);
      if (!alive.current || reply.kind !== 'docker') return;
      const result = reply.value;
      setMessage(
        result.failed.length > 0
          ? { kind: 'partial', count: result.failed.length, error: dockerFailures(result) }
          : { kind: 'done', result, prune: operation.action === 'prune' },
      );
    } catch (err) {
      if (alive.current) setMessage({ kind: 'failed', error: toCommandError(err) });
    } finally {
      if (alive.current) {
        setBusy(false);
        void load();
      }
    }
  };

  const value = inventory?.value ?? null;
  const running = value?.daemon_running === true;
  const figures = value ? dockerFigures(value) : null;

  const messageLine = (() => {
    if (!message) return null;
    switch (message.kind) {
      case 'loadFailed':
        return <p class="message-line docker-error" role="alert">{loadErrorText(message.error, tText)}</p>;
      case 'failed':
        return <p class="message-line docker-error" role="alert">{opErrorText(message.error, tText)}</p>;
      case 'partial':
        return (
          <p class="message-line docker-error" role="alert">
            {t('docker.partialFail', { count: message.count, error: message.error })}
          </p>
        );
      case 'done': {
        const { result, prune } = message;
        const head = prune ? (pruneSummary(result.output) ?? t('docker.pruneDone')) : t('docker.done', { count: result.succeeded.length });
        const reclaimed =
          result.reclaimed_bytes !== null ? `\n${t('result.reclaimed', { size: formatBytes(result.reclaimed_bytes) })}` : '';
        return (
          <p class="message-line docker-info" role="status">
            {head + reclaimed}
          </p>
        );
      }
    }
  })();

  return (
    <section class="card docker-panel" data-daemon={value ? (running ? 'running' : 'stopped') : undefined}>
      <header class="docker-head">
        <div class="docker-titles">
          <h2 class="docker-title">{t('docker.title')}</h2>
          {value ? <p class="docker-subtitle">{running ? t('docker.subtitleOn') : t('docker.subtitleOff')}</p> : null}
        </div>
        <div class="docker-buttons">
          {running ? (
            <button
              type="button"
              class="btn btn-danger docker-prune"
              disabled={busy || value.reclaimable_bytes === 0}
              onClick={() => void prepare('prune', null)}
            >
              {t('docker.pruneAll')}
            </button>
          ) : null}
          <button type="button" class="btn docker-refresh" disabled={loading} onClick={() => void load()}>
            <RefreshCw size={14} aria-hidden="true" />
            {t('docker.refresh')}
          </button>
        </div>
      </header>

      {loading ? <p class="docker-loading">{t('docker.loading')}</p> : null}
      {messageLine}

      {value && !running ? <p class="docker-off">{t('docker.notRunning')}</p> : null}

      {value && figures && running ? (
        <>
          <dl class="docker-figures">
            <Figure label={t('docker.reclaimable')} value={formatBytes(value.reclaimable_bytes)} />
            <Figure label={t('docker.images')} value={String(value.images.length)} note={t('docker.dangling', { count: figures.dangling })} />
            <Figure label={t('docker.containers')} value={String(value.containers.length)} note={t('docker.stopped', { count: figures.stopped })} />
            <Figure label={t('docker.volumes')} value={String(value.volumes.length)} note={t('docker.unused', { count: figures.unused })} />
            <Figure label={t('docker.buildCache')} value={formatBytes(value.builder.total_bytes)} />
          </dl>

          <div class="docker-tabs" role="tablist">
            {TABS.map((id) => (
              <button
                key={id}
                type="button"
                role="tab"
                class={id === tab ? 'docker-tab active' : 'docker-tab'}
                data-tab={id}
                aria-selected={id === tab}
                onClick={() => setTab(id)}
              >
                {t(`docker.${id}`)}
                <span class="docker-tab-count">{value[id].length}</span>
              </button>
            ))}
          </div>

          <ul class="docker-rows" role="tabpanel">
            {tab === 'images'
              ? value.images.map((image) => (
                  <ImageRow key={image.selection_key} image={image} busy={busy} onDelete={() => void prepare('remove_image', image.selection_key)} />
                ))
              : null}
            {tab === 'containers'
              ? value.containers.map((container) => (
                  <ContainerRow
                    key={container.selection_key}
                    container={container}
                    busy={busy}
                    onDelete={() => void prepare('remove_container', container.selection_key)}
                  />
                ))
              : null}
            {tab === 'volumes'
              ? value.volumes.map((volume) => (
                  <VolumeRow key={volume.selection_key} volume={volume} busy={busy} onDelete={() => void prepare('remove_volume', volume.selection_key)} />
                ))
              : null}
          </ul>
        </>
      ) : null}

      {prepared ? (
        <ConfirmDialog
          reply={prepared.reply}
          irreversible={prepared.action === 'prune'}
          notice={prepared.action === 'prune' ? t('docker.pruneIrreversible') : undefined}
          busy={busy}
          onConfirm={() => void execute(prepared)}
          onCancel={() => setPrepared(null)}
        />
      ) : null}
    </section>
  );
}

function Figure({ label, value, note }: { label: string; value: string; note?: string }) {
  return (
    <div class="docker-figure">
      <dt>{label}</dt>
      <dd class="docker-figure-value">{value}</dd>
      {note !== undefined ? <dd class="docker-figure-note">{note}</dd> : null}
    </div>
  );
}

/** The delete button of a row; the hint says what it does, or why it cannot. */
function DeleteButton({ hint, disabled, onClick }: { hint: string; disabled: boolean; onClick: () => void }) {
  return (
    <span class="docker-delete-wrap" title={hint}>
      <button type="button" class="btn docker-delete" aria-label={hint} disabled={disabled} onClick={onClick}>
        <Trash2 size={14} aria-hidden="true" />
      </button>
    </span>
  );
}

function ImageRow({ image, busy, onDelete }: { image: DockerImage; busy: boolean; onDelete: () => void }) {
  const { t, effectiveLocale } = useI18n();
  const created = formatRelativeTime(dockerTimeAsRfc3339(image.created), Date.now(), t, effectiveLocale);
  return (
    <li class="docker-row" data-kind="image">
      <div class="docker-row-main">
        <div class="docker-row-title">
          <span class="docker-row-name">{image.dangling ? `<${t('docker.danglingBadge')}>` : `${image.repository}:${image.tag}`}</span>
          {image.dangling ? <span class="chip chip-warn">{t('docker.danglingBadge')}</span> : null}
          {image.in_use ? <span class="chip chip-info">{t('docker.inUseBadge')}</span> : null}
        </div>
        <div class="docker-row-meta">
          {image.id} · {created}
        </div>
      </div>
      <span class="docker-row-size">{formatBytes(image.size_bytes)}</span>
      <DeleteButton hint={t('docker.deleteImage')} disabled={busy} onClick={onDelete} />
    </li>
  );
}

function ContainerRow({ container, busy, onDelete }: { container: DockerContainer; busy: boolean; onDelete: () => void }) {
  const { t } = useI18n();
  return (
    <li class="docker-row" data-kind="container">
      <div class="docker-row-main">
        <div class="docker-row-title">
          <span class="docker-row-name">{container.name}</span>
          <span class={container.running ? 'chip chip-ok' : 'chip'}>
            {container.running ? t('docker.runningBadge') : t('docker.stoppedBadge')}
          </span>
        </div>
        <div class="docker-row-meta">
          {container.image} · {container.status}
        </div>
      </div>
      <span class="docker-row-size">{container.size_bytes === 0 ? '—' : formatBytes(container.size_bytes)}</span>
      <DeleteButton
        hint={container.running ? t('docker.deleteContainerForce') : t('docker.deleteContainer')}
        disabled={busy}
        onClick={onDelete}
      />
    </li>
  );
}

function VolumeRow({ volume, busy, onDelete }: { volume: DockerVolume; busy: boolean; onDelete: () => void }) {
  const { t } = useI18n();
  return (
    <li class="docker-row" data-kind="volume">
      <div class="docker-row-main">
        <div class="docker-row-title">
          <span class="docker-row-name">{volume.name}</span>
          {volume.in_use ? <span class="chip chip-info">{t('docker.inUseBadge')}</span> : null}
        </div>
        <div class="docker-row-meta">{volume.driver}</div>
      </div>
      <DeleteButton
        hint={volume.in_use ? t('docker.deleteVolumeDisabled') : t('docker.deleteVolume')}
        disabled={busy || volume.in_use}
        onClick={onDelete}
      />
    </li>
  );
}
