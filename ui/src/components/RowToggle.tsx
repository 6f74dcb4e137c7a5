import { ChevronDown, ChevronRight } from 'lucide-preact';
import { useI18n } from '../i18n';

/** The expand/collapse control of a list row that has rows under it. */
export function RowToggle({ open, onToggle, class: className }: { open: boolean; onToggle: () => void; class?: string }) {
  const { t } = useI18n();
  const label = open ? t('process.collapse') : t('process.expand');
  return (
    <button
      type="button"
      class={`row-toggle ${className ?? ''}`}
      aria-expanded={open}
      title={label}
      aria-label={label}
      onClick={onToggle}
    >
      {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
    </button>
  );
}
