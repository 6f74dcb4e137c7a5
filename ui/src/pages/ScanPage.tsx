import type { PageProps } from './types';

export function ScanPage(_props: PageProps) {
  return <div class="page" data-page="scan" />;
}
