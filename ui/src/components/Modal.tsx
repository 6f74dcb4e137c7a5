import type { ComponentChildren } from 'preact';

/** A dimmed full-window layer; a click on the background (not inside the dialog) cancels. */
export function Modal({
  onCancel,
  label,
  children,
  class: className,
}: {
  onCancel: () => void;
  label: string;
  children: ComponentChildren;
  class?: string;
}) {
  return (
    <div
      class="modal-backdrop"
      data-no-drag
      onClick={(event) => {
        if (event.target === event.currentTarget) onCancel();
      }}
    >
      <div class={`modal ${className ?? ''}`} role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>
  );
}
