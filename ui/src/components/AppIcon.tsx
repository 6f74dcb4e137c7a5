import { Package } from 'lucide-preact';

/** An application's own icon, or a package glyph when it has none. */
export function AppIcon({ iconBase64 }: { iconBase64: string | null | undefined }) {
  return iconBase64 ? (
    <img class="app-icon" src={`data:image/png;base64,${iconBase64}`} alt="" />
  ) : (
    <span class="app-icon app-icon-fallback">
      <Package size={18} aria-hidden="true" />
    </span>
  );
}
