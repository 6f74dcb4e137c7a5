import { ShieldAlert } from 'lucide-preact';
import { useI18n } from '../i18n';
import type { ProtectedRow } from '../types';
import { Modal } from './Modal';

export interface ProtectedDialogProps {
  title: string;
  message: string;
  rows: readonly ProtectedRow[];
  confirmLabel: string;
  cancelLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
}

/** Asked before a termination that would touch protected processes. */
export function ProtectedDialog(props: ProtectedDialogProps) {
  const { tText } = useI18n();
  return (
    <Modal onCancel={props.onCancel} label={props.title} class="protected-dialog">
      <h2 class="modal-title">
        <ShieldAlert size={18} aria-hidden="true" />
        {props.title}
      </h2>
      <p class="protected-message">{props.message}</p>
      <ul class="protected-rows">
        {props.rows.map((row) => (
          <li key={row.pid} class="protected-row">
            <span class="protected-name">{row.name}</span>
            <span class="protected-pid">{row.pid}</span>
            {row.protected_reason_key ? (
              <span class="protected-reason">{tText(row.protected_reason_key, row.protected_reason_params)}</span>
            ) : null}
          </li>
        ))}
      </ul>
      <div class="modal-actions">
        <button type="button" class="btn" onClick={props.onCancel}>
          {props.cancelLabel}
        </button>
        <button type="button" class="btn btn-danger" onClick={props.onConfirm}>
          {props.confirmLabel}
        </button>
      </div>
    </Modal>
  );
}
