import type { PageProps } from './types';

export function HistoryPage(_props: PageProps) {
  return <div class="page" data-page="history" />;
}
