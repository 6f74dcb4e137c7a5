import { TriangleAlert } from 'lucide-preact';
import { useMemo } from 'preact/hooks';
import { confirmTitleKey, irreversibleBlock, reclaimsSpace, validityMinutes } from '../confirm';
import { formatBytes } from '../format';
import { useI18n } from '../i18n';
import type { PrepareReply } from '../types';
import { Modal } from './Modal';

export interface ConfirmDialogProps {
  title?: string;
  reply: PrepareReply;
  notice?: string;
  irreversible?: boolean;
  confirmLabel?: string;
  cancelLabel?: string;
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

/** Every prepared operation is confirmed here before it is executed. */
export function ConfirmDialog(props: ConfirmDialogProps) {
  const { t, tText } = useI18n();
  const { reply } = props;
  // Validity is read once, when the dialog opens for this operation.
  const minutes = useMemo(() => validityMinutes(reply.expires_at_ms, Date.now()), [reply]);
  const block = irreversibleBlock(reply, props.irreversible ?? false);
  const title = props.title ?? t(confirmTitleKey(reply.kind));

  return (
    <Modal onCancel={props.onCancel} label={title} class="confirm-dialog">
      <h2 class="modal-title">{title}</h2>
      <p class="confirm-summary">{tText(reply.summary_key, reply.summary_params)}</p>
      <ul class="confirm-facts">
        <li>{t('opConfirm.items', { count: reply.item_count })}</li>
        {reclaimsSpace(reply.kind) ? <li>{t('opConfirm.estimated', { size: formatBytes(reply.estimated_bytes) })}</li> : null}
        <li>{t('opConfirm.validity', { minutes })}</li>
      </ul>
      {props.notice ? <p class="confirm-notice">{props.notice}</p> : null}
      {block.shown ? (
        <div class="confirm-irreversible" role="alert">
          <TriangleAlert size={16} aria-hidden="true" />
          <div>
            <p>{t('opConfirm.irreversible')}</p>
            {block.largeWarning ? <p class="confirm-large">{t('opConfirm.largeWarning')}</p> : null}
          </div>
        </div>
      ) : null}
      <div class="modal-actions">
        <button type="button" class="btn" onClick={props.onCancel}>
          {props.cancelLabel ?? t('common.cancel')}
        </button>
        <button type="button" class="btn btn-danger" disabled={props.busy} onClick={props.onConfirm}>
          {props.confirmLabel ?? t('opConfirm.confirm')}
        </button>
      </div>
    </Modal>
  );
}
