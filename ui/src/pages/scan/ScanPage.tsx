import type { PageProps } from '../types';
import './scan.css';

export function ScanPage(_props: PageProps) {
  return <div class="page page-scan" data-page="scan" />;
}
