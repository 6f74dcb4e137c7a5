/** The application's mark: a drop over a sweep line, drawn inline so no image file is needed. */
export function AppMark({ size = 24 }: { size?: number }) {
  return (
    <svg class="app-mark" width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      <defs>
        <linearGradient id="app-mark-fill" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stop-color="#34d399" />
          <stop offset="1" stop-color="#0ea5e9" />
        </linearGradient>
      </defs>
      <rect x="1" y="1" width="22" height="22" rx="6" fill="url(#app-mark-fill)" />
      <path d="M12 5.5c2.6 3 4 5.2 4 7.1a4 4 0 0 1-8 0c0-1.9 1.4-4.1 4-7.1z" fill="#fff" opacity="0.95" />
      <path d="M6 18.5h12" stroke="#fff" stroke-width="1.6" stroke-linecap="round" opacity="0.8" />
    </svg>
  );
}
