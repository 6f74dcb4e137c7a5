import type { PageProps } from '../types';
import './history.css';

export function HistoryPage(_props: PageProps) {
  return <div class="page page-history" data-page="history" />;
}
